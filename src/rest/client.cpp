#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "base/given.h"
#include "base/hex.h"
#include "exit_status.h"
#include "rest/rest.h"

namespace rest {
namespace {

const std::set<std::string>& Shortcuts() {
  static const std::set<std::string> names = {
      "svrConfGet",     "schConfGet",          "enabledConfGet", "allConfGet", "edgeDevInfoGet",
      "edgeResInfoGet", "edgeResBriefInfoGet", "edgeAllInfoGet", "getStat"};
  return names;
}

// libcurl may deliver the answer in several pieces, so each is appended. Returning any count other
// than the one received would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the command readable in the URL while escaping what a URL cannot carry.
std::string EscapePath(const std::string& s) {
  // Works byte by byte: "a b" becomes "a%20b", and a UTF-8 letter of two bytes gives two escapes.
  // Slashes stay, so a command can span path segments.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += base::HexEncode(std::span<const uint8_t>(&c, 1), base::HexCase::Upper);
    }
  }
  return out;
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool IsShortcut(const std::string& command) {
  return Shortcuts().count(command) > 0;
}

std::pair<std::string, std::string> cliCommReqGen(const std::string& command) {
  const auto& gen = base::Given<Deps>().msgGenID;
  // The id stays empty when no generator is set. Command and id enter the JSON unescaped, so
  // neither may contain quotes or backslashes; cliclient passes only names from the shortcut set.
  std::string id = gen ? gen() : std::string();
  return {"commReq", "{\"op\": 2,\"d\": {\"method\": \"" + command + "\",\"id\": \"" + id + "\"}}"};
}

int cliclient(const config::restApiConfig& settings, const std::string& command,
              const std::string& data) {
  if (!settings.Enabled) {
    Print("feature disabled\n");
    return exitstatus::kDisabled;
  }
  // The daemon refuses such a port; dialling it as written would reach some other port.
  if (base::Error err = CheckPort(settings.Port)) {
    Print(err.text() + "\n");
    return exitstatus::kSetting;
  }
  std::string local = command;
  std::string body = data;
  if (IsShortcut(command)) std::tie(local, body) = cliCommReqGen(command);

  std::string url =
      "http://127.0.0.1:" + std::to_string(settings.Port) + "/api/v1/cmd/" + EscapePath(local);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    Print("Post \"" + url + "\": cannot make an HTTP client\n");
    return exitstatus::kNoAnswer;
  }
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    Print("Post \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)) +
          "\n");
    return exitstatus::kNoAnswer;
  }
  // The body is printed as it came either way; a refusal ("busy, try again") is told by the
  // status, so that a script can retry.
  Print(answer);
  return status == 200 ? exitstatus::kOk : exitstatus::kRefused;
}

}  // namespace rest
