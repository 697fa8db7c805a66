// The request loop both browser drivers share: JSON lines on stdin run as commands of the page's
// `window.harness`, replies as JSON lines on stdout (protocol: docs/browser-harness.md).
//
//   run('browser-harness', async ({ log, atExit }) => {
//     ...start the browser, register its clean-up with atExit(fn), open the page...
//     return (cmd, args) => page.evaluate(...);   // runs one command in the page
//   });
'use strict';

const readline = require('readline');

function run(name, start) {
  // Only stdout carries the protocol; everything else goes to stderr.
  const t0 = Date.now();
  const log = (...a) => process.stderr.write(`[${name} +${Date.now() - t0}ms] ${a.join(' ')}\n`);
  const emit = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
  const cleanups = [];
  let quitting = false;
  let inFlight = 0;

  async function shutdown(code) {
    if (quitting) return;
    quitting = true;
    log('closing');
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        log('close failed:', e.message);
      }
    }
    log('closed');
    process.exit(code);
  }

  // quit and end of input let requests already read finish (up to 5 s), so that
  // `echo '{...}' | driver.cjs` prints its reply.
  async function drainAndShutdown(code) {
    const deadline = Date.now() + 5000;
    while (inFlight > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    await shutdown(code);
  }

  async function main() {
    const evaluate = await start({ log, atExit: (fn) => cleanups.push(fn) });
    const init = await evaluate('init', {});
    if (init.error !== undefined) throw new Error(`page init: ${init.error}`);
    emit({ event: 'ready', ...init.result });
    log('ready');

    const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    rl.on('line', (line) => {
      if (!line.trim()) return;
      let req;
      try {
        req = JSON.parse(line);
      } catch (e) {
        emit({ id: null, ok: false, error: `bad request line: ${e.message}` });
        return;
      }
      if (req.cmd === 'quit') {
        drainAndShutdown(0);
        return;
      }
      inFlight++;
      evaluate(req.cmd, req.args || {})
        .then((r) => emit(r.error !== undefined ? { id: req.id, ok: false, error: r.error } : { id: req.id, ok: true, result: r.result }))
        .catch((e) => emit({ id: req.id, ok: false, error: String(e && e.message ? e.message : e).split('\n')[0] }))
        .finally(() => { inFlight--; });
    });
    rl.on('close', () => drainAndShutdown(0));
  }

  process.on('SIGTERM', () => shutdown(143));
  process.on('SIGINT', () => shutdown(130));
  main().catch((e) => {
    log('start failed:', e.stack || e.message);
    emit({ event: 'failed', error: String(e.message || e) });
    shutdown(1);
  });
}

module.exports = { run };
