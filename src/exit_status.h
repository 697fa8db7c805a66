#pragma once
// The process's exit statuses, one per cause, so that a supervisor (systemd, a script) can tell
// a failure from success and a failure a restart cannot mend from one it may. The numbers above 2
// follow <sysexits.h>, which systemd names in its status lines. Documented in edgeseed(8),
// cliclient(1) and docs/install.md; the unit's RestartPreventExitStatus= lists the causes a
// restart cannot mend.
namespace exitstatus {

inline constexpr int kOk = 0;
// A fatal error once logging runs (the local port taken, serving stopped); the log says why.
inline constexpr int kFatal = 1;
// An unknown option, a missing option value, or the client without a command.
inline constexpr int kUsage = 2;
// The configuration file is not valid YAML, or a value has the wrong type.
inline constexpr int kConfigInvalid = 65;  // EX_DATAERR
// The configuration file is missing or cannot be read.
inline constexpr int kConfigUnreadable = 66;  // EX_NOINPUT
// Client: the node does not answer (not running, another port, no answer in time).
inline constexpr int kNoAnswer = 69;  // EX_UNAVAILABLE
// The working directory cannot be changed to the program's directory.
inline constexpr int kWorkingDirectory = 71;  // EX_OSERR
// The single-instance lock file cannot be opened, or another instance holds it.
inline constexpr int kLock = 73;  // EX_CANTCREAT
// The storage directory cannot be made.
inline constexpr int kStorage = 74;  // EX_IOERR
// Client: the node refused the request (busy, or another status than 200).
inline constexpr int kRefused = 75;  // EX_TEMPFAIL
// Client: the local interface is switched off (restapi.enabled false).
inline constexpr int kDisabled = 77;  // EX_NOPERM
// A setting out of its range, or a needed setting missing ("Not set stor config").
inline constexpr int kSetting = 78;  // EX_CONFIG

}  // namespace exitstatus
