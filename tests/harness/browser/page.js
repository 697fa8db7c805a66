// The scriptable WebRTC peer inside the test page. driver.cjs calls window.harness.run(cmd, args);
// every command resolves to a plain JSON-able object or throws. The protocol is described in
// docs/browser-harness.md.
'use strict';

(() => {
  const peers = new Map();
  const TEXT_LIMIT = 65536;  // text of received text messages is reported up to this size

  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
  const sha1 = async (bytes) => hex(await crypto.subtle.digest('SHA-1', bytes));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Waits until pred() holds, polling; throws "timeout: <what>" after timeoutMs.
  async function until(pred, timeoutMs, what) {
    const deadline = Date.now() + (timeoutMs ?? 20000);
    for (;;) {
      if (pred()) return;
      if (Date.now() > deadline) throw new Error(`timeout: ${what}`);
      await sleep(5);
    }
  }

  // The generated payloads; the C++ side (browser_driver.h) builds the same bytes.
  function pattern(kind, size) {
    if (kind === 'text') {
      let s = '';
      for (let i = 0; i < size; i++) s += String.fromCharCode(97 + (i % 26));
      return s;
    }
    const b = new Uint8Array(size);
    for (let i = 0; i < size; i++) b[i] = i % 251;
    return b;
  }

  function b64decode(s) {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function b64encode(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function attachChannel(p, ch) {
    ch.binaryType = 'arraybuffer';
    p.channels.push(ch);
    ch.onmessage = (ev) => {
      const isText = typeof ev.data === 'string';
      const bytes = isText ? new TextEncoder().encode(ev.data) : new Uint8Array(ev.data);
      // Hashing is asynchronous: chain it so that messages are recorded in arrival order.
      p.chain = p.chain.then(async () => {
        const m = { label: ch.label, kind: isText ? 'text' : 'binary', size: bytes.length, sha1: await sha1(bytes) };
        if (isText && bytes.length <= TEXT_LIMIT) m.text = ev.data;
        if (p.payloads) m.base64 = b64encode(bytes);
        p.received.push(m);
      });
    };
  }

  function makePeer(name, args) {
    if (peers.has(name)) return peers.get(name);
    const config = { iceServers: (args.iceServers || []).map((u) => ({ urls: u })) };
    if (args.bundlePolicy) config.bundlePolicy = args.bundlePolicy;
    const pc = new RTCPeerConnection(config);
    const p = { name, pc, channels: [], received: [], chain: Promise.resolve(), payloads: !!args.payloads };
    pc.ondatachannel = (ev) => attachChannel(p, ev.channel);
    peers.set(name, p);
    return p;
  }

  function peer(name) {
    const p = peers.get(name);
    if (!p) throw new Error(`no peer "${name}"`);
    return p;
  }

  function channel(p, label) {
    const list = label === undefined ? p.channels : p.channels.filter((c) => c.label === label);
    if (list.length === 0) throw new Error(`peer "${p.name}" has no channel${label === undefined ? '' : ` "${label}"`}`);
    return list[list.length - 1];
  }

  // Non-trickle: resolves once every candidate is in the local description.
  async function setLocalAndGather(pc, desc, timeoutMs) {
    const done = new Promise((resolve) => {
      const check = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      pc.addEventListener('icegatheringstatechange', check);
      check();
    });
    await pc.setLocalDescription(desc);
    let timer;
    await Promise.race([done, new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('timeout: ICE gathering')), timeoutMs ?? 20000); })]);
    clearTimeout(timer);
    return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
  }

  async function sendMessages(ch, args) {
    let payload;
    let bytes;
    const kind = args.kind || 'binary';
    if (args.text !== undefined) {
      payload = args.text;
      bytes = new TextEncoder().encode(payload);
    } else if (args.base64 !== undefined) {
      payload = b64decode(args.base64);
      bytes = payload;
      if (kind === 'text') payload = new TextDecoder().decode(bytes);
    } else {
      payload = pattern(kind, args.size || 0);
      bytes = kind === 'text' ? new TextEncoder().encode(payload) : payload;
    }
    const count = args.count ?? 1;
    // Chromium closes a channel whose send queue overflows; keep it a few MiB deep at most.
    ch.bufferedAmountLowThreshold = 1 << 20;
    for (let i = 0; i < count; i++) {
      if (ch.bufferedAmount > 4 << 20) {
        await new Promise((resolve) => { ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; resolve(); }; });
      }
      ch.send(payload);
    }
    return { size: bytes.length, count, sha1: await sha1(bytes) };
  }

  function describe(p) {
    return {
      connectionState: p.pc.connectionState,
      iceConnectionState: p.pc.iceConnectionState,
      iceGatheringState: p.pc.iceGatheringState,
      signalingState: p.pc.signalingState,
      channels: p.channels.map((c) => ({ label: c.label, id: c.id, readyState: c.readyState, bufferedAmount: c.bufferedAmount })),
      pending: p.received.length,
    };
  }

  // Two connected peers in this page, candidates handed over directly.
  async function connectPair(a, b, timeoutMs) {
    a.pc.onicecandidate = (e) => e.candidate && b.pc.addIceCandidate(e.candidate);
    b.pc.onicecandidate = (e) => e.candidate && a.pc.addIceCandidate(e.candidate);
    attachChannel(a, a.pc.createDataChannel('loopback'));
    await a.pc.setLocalDescription(await a.pc.createOffer());
    await b.pc.setRemoteDescription(a.pc.localDescription);
    await b.pc.setLocalDescription(await b.pc.createAnswer());
    await a.pc.setRemoteDescription(b.pc.localDescription);
    await until(() => b.channels.length > 0 && b.channels[0].readyState === 'open' && a.channels[0].readyState === 'open', timeoutMs, 'loopback channel open');
  }

  const commands = {
    async init() {
      // Media permission makes Chromium list host candidates on every interface (no default route here).
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      window.__keepStream = stream;
      return { userAgent: navigator.userAgent };
    },
    async createOffer(args) {
      const p = makePeer(args.pc, args);
      attachChannel(p, p.pc.createDataChannel(args.label ?? 'webrtc-datachannel'));
      if (args.audio) p.pc.addTransceiver('audio');
      return setLocalAndGather(p.pc, await p.pc.createOffer(), args.timeoutMs);
    },
    async acceptOffer(args) {
      const p = makePeer(args.pc, args);
      await p.pc.setRemoteDescription({ type: 'offer', sdp: args.sdp });
      return setLocalAndGather(p.pc, await p.pc.createAnswer(), args.timeoutMs);
    },
    async setRemote(args) {
      const p = peer(args.pc);
      await p.pc.setRemoteDescription({ type: args.type ?? 'answer', sdp: args.sdp });
      return describe(p);
    },
    async waitOpen(args) {
      const p = peer(args.pc);
      await until(() => p.channels.some((c) => c.readyState === 'open' && (args.label === undefined || c.label === args.label)), args.timeoutMs, `channel open on "${args.pc}"`);
      return describe(p);
    },
    async send(args) {
      const p = peer(args.pc);
      const ch = channel(p, args.label);
      if (ch.readyState !== 'open') throw new Error(`channel "${ch.label}" is ${ch.readyState}`);
      return sendMessages(ch, args);
    },
    async messages(args) {
      const p = peer(args.pc);
      const count = args.count ?? 0;
      await until(() => p.received.length >= count, args.timeoutMs, `${count} messages on "${args.pc}"`);
      await p.chain;
      const n = count > 0 ? count : p.received.length;
      return { messages: p.received.splice(0, n) };
    },
    async state(args) {
      return describe(peer(args.pc));
    },
    async waitState(args) {
      const p = peer(args.pc);
      const want = args.connectionState;
      const chWant = args.channelState;
      await until(() => (want === undefined || p.pc.connectionState === want) &&
        (chWant === undefined || (p.channels.length > 0 && p.channels[p.channels.length - 1].readyState === chWant)),
      args.timeoutMs, `state ${want ?? ''}/${chWant ?? ''} on "${args.pc}"`);
      return describe(p);
    },
    async closeChannel(args) {
      const p = peer(args.pc);
      channel(p, args.label).close();
      return describe(p);
    },
    async closePeer(args) {
      const p = peer(args.pc);
      p.pc.close();
      peers.delete(args.pc);
      return {};
    },
    async loopback(args) {
      const a = makePeer(`__loop_a${Date.now()}`, {});
      const b = makePeer(`__loop_b${Date.now()}`, {});
      try {
        await connectPair(a, b, args.timeoutMs);
        const kind = args.kind || 'binary';
        const size = args.size ?? 65536;
        const count = args.count ?? 1;
        const t0 = performance.now();
        const sent = await sendMessages(a.channels[0], { kind, size, count });
        await until(() => b.received.length >= count, args.timeoutMs ?? 120000, 'loopback messages');
        await b.chain;
        const ms = performance.now() - t0;
        const intact = b.received.every((m) => m.sha1 === sent.sha1 && m.size === size && m.kind === kind);
        return { bytes: size * count, count, ms, intact, sha1: sent.sha1 };
      } finally {
        a.pc.close();
        b.pc.close();
        peers.delete(a.name);
        peers.delete(b.name);
      }
    },
  };

  window.harness = {
    // Errors come back as values: a thrown error would reach the driver wrapped in a stack trace.
    async run(cmd, args) {
      const f = commands[cmd];
      try {
        if (!f) throw new Error(`unknown command "${cmd}"`);
        return { result: (await f(args || {})) ?? {} };
      } catch (e) {
        return { error: String(e && e.message !== undefined ? e.message : e) };
      }
    },
  };
})();
