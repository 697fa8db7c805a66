/*
 * Runs one HTTP transfer as a source of bytes that the reader pulls, without a thread of its own.
 * Start places a curl easy handle in a multi handle and pumps until body bytes arrive or the
 * transfer ends, so a bad status is reported before a Download exists. Read copies from the
 * pending buffer and pumps again once that is empty, while curl's write callback fills the buffer
 * and pauses the transfer when it is full. A CancelToken is the only part meant for other threads:
 * it sets a flag and wakes the poll, and the pumping thread then ends the transfer.
 */
#include "res/res/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/timescale.h"
#include "res/res/res.h"

namespace res {

namespace {

// Bytes held between curl and the writer; curl is paused beyond this.
constexpr size_t kHandOverCap = 64 * 1024;

std::mutex& CaMutex() {
  static std::mutex mu;
  return mu;
}
std::string& CaFileStorage() {
  static std::string path;
  return path;
}

// A path set by SetDownloadCaFile wins over the environment variable; an empty result leaves curl
// its default roots. The path is returned as a copy because it may be replaced once the lock is
// released.
std::string CaFile() {
  {
    std::lock_guard lock(CaMutex());
    if (!CaFileStorage().empty()) return CaFileStorage();
  }
  const char* env = std::getenv("EDGESEED_CA_FILE");
  return env != nullptr ? std::string(env) : std::string();
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Is2xx(long code) {
  return code >= 200 && code < 300;
}

}  // namespace

struct Download::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<uint8_t> pending;
  // Index of the first unread byte in pending. With 16384 bytes pending and 4096 read, Avail gives
  // 12288.
  size_t off = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Set only when OnBody refuses an answer for its status. Curl then reports a mere write error,
  // so ErrorText looks here first.
  long badStatus = 0;
  std::shared_ptr<CancelToken> cancel;

  ~State() {
    // Detach comes first so that a concurrent Cancel can't wake a multi handle that is being
    // freed. The easy handle must then leave the multi handle before either is cleaned up.
    if (cancel) cancel->Detach();
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  size_t Avail() const { return pending.size() - off; }

  static size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* st = static_cast<State*>(user);
    const size_t n = size * nmemb;
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    // The body of a redirect that curl follows is not the segment.
    if (code >= 300 && code < 400) return n;
    if (!Is2xx(code)) {
      st->badStatus = code;
      return 0;  // aborts the transfer
    }
    // The check comes before the append, so the buffer can pass the cap by one chunk: with 65535
    // bytes waiting, a chunk of 16384 is still taken and makes 81919. When paused, curl keeps the
    // refused chunk and delivers it again later.
    if (st->Avail() >= kHandOverCap) {
      st->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (st->off > 0 && st->off == st->pending.size()) {
      st->pending.clear();
      st->off = 0;
    }
    st->pending.insert(st->pending.end(), reinterpret_cast<uint8_t*>(data),
                       reinterpret_cast<uint8_t*>(data) + n);
    return n;
  }

  // Drives the transfer until body bytes are waiting or it has ended.
  void Pump() {
    while (Avail() == 0 && !done) {
      // Tested on each round, which also catches a Cancel that came before Attach and so had no
      // handle to wake. Bytes already buffered are still handed out first, as the loop runs only
      // when none are waiting.
      if (cancel && cancel->Cancelled()) {
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        std::snprintf(errbuf, sizeof errbuf, "cancelled");
        break;
      }
      if (paused) {
        // Cleared before the call because OnBody can run inside it and may set the flag again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over the held-back bytes at once
        if (Avail() > 0) break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (Avail() > 0 || done) break;
      // Sleeps until there is network activity, a wakeup from Cancel, or one second has passed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  std::string ErrorText() const {
    if (badStatus != 0) return fmt::format("unexpected HTTP status {}", badStatus);
    // Reached when curl is content but the status is not 2xx and no body made OnBody refuse it,
    // such as a 404 with an empty body.
    if (result == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      return fmt::format("unexpected HTTP status {}", code);
    }
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  // A transfer still running has not failed. After its end both curl's result and the status
  // count, since curl treats an HTTP error status as a completed transfer.
  bool Failed() const {
    if (!done) return false;
    if (result != CURLE_OK || badStatus != 0) return true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return !Is2xx(code);
  }
};

void CancelToken::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // The lock is held during the wakeup, so Detach waits for it and the multi handle stays alive
  // meanwhile.
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CancelToken::Attach(void* multi) {
  std::lock_guard lock(mu_);
  multi_ = multi;
}

void CancelToken::Detach() {
  std::lock_guard lock(mu_);
  multi_ = nullptr;
}

void SetDownloadCaFile(std::string path) {
  std::lock_guard lock(CaMutex());
  CaFileStorage() = std::move(path);
}

Download::Download(std::unique_ptr<State> st) : st_(std::move(st)) {}
Download::~Download() = default;

base::Result<std::unique_ptr<Download>> Download::Start(const std::string& url,
                                                        std::shared_ptr<CancelToken> cancel) {
  GlobalInit();
  auto st = std::make_unique<State>();
  st->easy = curl_easy_init();
  st->multi = curl_multi_init();
  if (st->easy == nullptr || st->multi == nullptr) return base::Error("curl initialisation failed");
  CURL* e = st->easy;
  const long connectMs = base::ScaledSeconds(kConnectTimeoutSeconds).count();
  // Whole seconds are needed here and the division rounds down: 500 ms would become 0, which turns
  // curl's stall check off, hence the minimum of 1.
  const long stallS = std::max<long>(1, base::ScaledSeconds(kStallSeconds).count() / 1000);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Content comes over http(s) only, also after a redirect (never file:// or others), and a
  // download that began over https never continues in the clear.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https://") ? "https" : "http,https");
  // The URL is used as given: "/../" and "/./" reach the server unchanged.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Only gzip is asked for (and undone); other encodings are not offered.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = CaFile();
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallS);
  curl_multi_add_handle(st->multi, e);
  if (cancel) {
    // The token goes into State before Attach, so the destructor detaches it on each later way
    // out, including a failed start.
    st->cancel = std::move(cancel);
    st->cancel->Attach(st->multi);
  }

  // Returns at the first body bytes or at the end. A 2xx answer with an empty body is a success
  // here, and the first Read then reports the end.
  st->Pump();
  if (st->Failed()) return base::Error(st->ErrorText());
  return std::unique_ptr<Download>(new Download(std::move(st)));
}

rw::ReadOut Download::Read(std::span<uint8_t> buf) {
  State& st = *st_;
  st.Pump();
  // Waiting bytes go out before any failure is looked at: if the transfer breaks after 100 bytes
  // have been buffered, the reader gets those 100 and then the error.
  if (st.Avail() > 0) {
    const size_t n = std::min(buf.size(), st.Avail());
    std::memcpy(buf.data(), st.pending.data() + st.off, n);
    st.off += n;
    return {n, false, {}};
  }
  if (st.Failed()) return {0, false, base::Error(st.ErrorText())};
  return {0, true, {}};
}

}  // namespace res
