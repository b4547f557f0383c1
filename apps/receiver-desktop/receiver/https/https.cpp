#include "receiver/https/https.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "receiver/base/background.hpp"

namespace corvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

class CurlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

const std::error_category& curl_category() {
  static const CurlCategory category;
  return category;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeFailure("The HTTPS client is unavailable.");
  });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One transfer's state, shared with libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool oversize = false;
  // When the last byte moved either way; the stall bound counts from here.
  SteadyClock::time_point activity = SteadyClock::now();
  curl_off_t moved = 0;
  char error[CURL_ERROR_SIZE] = {};
};

long response_status(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Keeps at most limit + 1 bytes; returning less than offered ends the transfer (CURLE_WRITE_ERROR).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  x.activity = SteadyClock::now();
  // The body of a failed status is not read.
  if (!success(response_status(x.easy))) return 0;
  const std::size_t room = x.limit + 1 - x.body.size();
  x.body.append(data, std::min(bytes, room));
  if (x.body.size() > x.limit) {
    x.oversize = true;
    return 0;
  }
  return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->activity = SteadyClock::now();
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& x = *static_cast<Exchange*>(user);
  if (downloaded + uploaded != x.moved) {
    x.moved = downloaded + uploaded;
    x.activity = SteadyClock::now();
  }
  return 0;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long milliseconds(double seconds) {
  return std::max(1L, static_cast<long>(std::llround(seconds * 1000)));
}

[[noreturn]] void network_failure(CURLcode code, const char* detail) {
  std::string message = detail && *detail ? detail : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(message);
  throw OsError(std::error_code(code, curl_category()), message);
}

// Runs the transfer on a private multi handle, so that a reply that stops for longer than `stall`
// seconds after the connection is set up (TLS included) ends it; libcurl's own low-speed limit
// counts in whole seconds only. stall <= 0 leaves every bound to libcurl's options.
CURLcode perform(Exchange& x, double stall) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), x.easy) != CURLM_OK)
    throw RuntimeFailure("The HTTPS client is unavailable.");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), x.easy};

  const auto bound = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(stall));
  bool connected = false;
  for (;;) {
    if (Background::stopping()) throw RuntimeFailure("Receiver is stopping");
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw RuntimeFailure("The HTTPS client failed.");
    if (running == 0) break;
    // Short enough that a run's end is not held up by a slow server.
    int wait_ms = 200;
    if (stall > 0) {
      if (!connected) {
        curl_off_t handshake = 0;
        curl_easy_getinfo(x.easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
        if (handshake > 0) {
          connected = true;
          x.activity = SteadyClock::now();
        }
      }
      if (connected) {
        const auto left = x.activity + bound - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return CURLE_OPERATION_TIMEDOUT;
        wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, wait_ms));
      }
    }
    // Also returns when libcurl's own timers (the connect time-out) are due.
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == x.easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

void set(CURL* easy, CURLoption option, long value) { curl_easy_setopt(easy, option, value); }
void set(CURL* easy, CURLoption option, const char* value) { curl_easy_setopt(easy, option, value); }

Easy new_easy(Exchange& x) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) throw RuntimeFailure("The HTTPS client is unavailable.");
  x.easy = easy.get();
  set(x.easy, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name resolution
  // A name lookup that gets no answer ends with the connect time-out, but without this the
  // handle's removal waits for the resolver's thread (about 10 s where the DNS server is silent).
  set(x.easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(x.easy, CURLOPT_ERRORBUFFER, x.error);
  set(x.easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(x.easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  return easy;
}

void require_https(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
  if (!parts) throw RuntimeFailure("The HTTPS client is unavailable.");
  if (curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw ValueError("Invalid URL.");
  char* scheme = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) throw ValueError("Invalid URL.");
  const bool https = strcasecmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!https) throw ValueError("HTTPS is required.");
}

// A header value may not break the request into further lines.
bool header_value(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

HeaderList append(HeaderList list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw RuntimeFailure("The HTTPS client is unavailable.");
  (void)list.release();
  return HeaderList(grown);
}

}  // namespace

HttpStatusError::HttpStatusError(long status)
    : OsError(std::make_error_code(std::errc::protocol_error), "HTTP status " + std::to_string(status)),
      status_(status) {}

json::Object request_json(const HttpsRequest& request) {
  // 1. https only; nothing is sent otherwise.
  require_https(request.url);

  // 2. Headers.
  HeaderList headers;
  headers = append(std::move(headers), "Accept: application/json");
  headers = append(std::move(headers), "Cache-Control: no-store");
  // libcurl would otherwise hold larger bodies back for a "100 Continue".
  headers = append(std::move(headers), "Expect:");
  const bool has_token = request.token && !request.token->empty();
  if (has_token) {
    if (!header_value(*request.token)) throw ValueError("The bearer token is not a header value.");
    headers = append(std::move(headers), "Authorization: Bearer " + *request.token);
  }

  // 3. The body: the form wins over JSON; a value JSON cannot hold fails before anything is sent.
  std::optional<std::string> payload;
  if (request.form) {
    payload = form_encoded(*request.form);
    headers = append(std::move(headers), "Content-Type: application/x-www-form-urlencoded");
  } else if (request.body) {
    payload = json::compact_ascii(*request.body);
    headers = append(std::move(headers), "Content-Type: application/json");
  }

  // 4. The request: system trust (or the configured CA file alone), host-name verification, https
  // only even for a redirect that is never followed.
  Exchange x;
  x.limit = request.limit;
  Easy easy = new_easy(x);
  set(x.easy, CURLOPT_URL, request.url.c_str());
  set(x.easy, CURLOPT_PROTOCOLS_STR, "https");
  set(x.easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(x.easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(x.easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca_file = std::getenv(kCaFileVariable);
  if (ca_file && *ca_file) {
    // Debian's libcurl also trusts a default CA directory; without clearing it the file would only
    // add to the system's trust.
    set(x.easy, CURLOPT_CAINFO, ca_file);
    set(x.easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    // On Windows builds over OpenSSL this selects the system's certificate store; elsewhere the
    // system bundle is already the default.
    set(x.easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  set(x.easy, CURLOPT_USERAGENT, "corvane-receiver");
  set(x.easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.timeout));
  curl_easy_setopt(x.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
  curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, headers.get());
  if (payload) {
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    set(x.easy, CURLOPT_POSTFIELDS, payload->c_str());
  }
  const char* implied = payload ? "POST" : "GET";
  if (request.method != implied) set(x.easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(x.easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(x.easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(x.easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(x.easy, CURLOPT_HEADERDATA, &x);
  set(x.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(x.easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(x.easy, CURLOPT_XFERINFODATA, &x);

  const CURLcode result = perform(x, request.timeout);

  // 5. Any status outside 200..299, redirects included; the body was refused by on_body.
  const long status = response_status(x.easy);
  if (status != 0 && !success(status)) throw HttpStatusError(status);
  // 6. At most limit + 1 bytes were taken (or a Content-Length already said too many).
  if (x.oversize || result == CURLE_FILESIZE_EXCEEDED) throw ValueError("The reply exceeds the size limit.");
  if (result != CURLE_OK) network_failure(result, x.error);

  // 7-8. The ordinary reader, then the object check.
  json::Value value = json::parse_json(x.body);
  if (!value.is_object()) throw ValueError("A JSON object was expected.");
  return std::move(value.as_object());
}

long post_loopback(std::uint16_t port, const std::string& path, const std::string& json_body, double timeout) {
  Exchange x;
  Easy easy = new_easy(x);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  set(x.easy, CURLOPT_URL, url.c_str());
  set(x.easy, CURLOPT_PROTOCOLS_STR, "http");
  set(x.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  // An empty proxy turns off every proxy, the environment's included.
  set(x.easy, CURLOPT_PROXY, "");
  set(x.easy, CURLOPT_NOPROXY, "*");
  set(x.easy, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
  set(x.easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout));
  HeaderList headers;
  headers = append(std::move(headers), "Content-Type: application/json");
  headers = append(std::move(headers), "Expect:");
  curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(x.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  set(x.easy, CURLOPT_POSTFIELDS, json_body.c_str());
  curl_easy_setopt(x.easy, CURLOPT_WRITEFUNCTION, discard);

  const CURLcode result = perform(x, 0);
  const long status = response_status(x.easy);
  if (status == 0) network_failure(result == CURLE_OK ? CURLE_GOT_NOTHING : result, x.error);
  return status;
}

}  // namespace corvane
