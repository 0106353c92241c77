// norv-webhost: the client's web page host. Shows one page in a WebKit view
// on its own X window, which the client embeds in the meeting window, and
// carries the call channel both ways over the socket the client gave it
// (--fd=N; frames of controller/PeerFrame.h):
//  - the page's window.external.FlashCall(name, args) and
//    window.norvFlashCall(invokeXml) reach the client as script and movie
//    calls; norvFlashCall returns a promise of the client's answer (a
//    string, undefined or null), rejected when the client could not
//    handle the call;
//  - the client's calls run the page's function of that name with the
//    string arguments and return its result.
// It opens only https pages of the service domains it is given
// (--allow-domain=HOST, repeatable) or addresses under an allowed prefix
// (--allow-prefix=URL, for local pages; both compared in the form WebKit
// gives addresses, percent-encoded), shows its own waiting page
// otherwise and in place of a page that does not load (reported as
// plat::webui::kWaitingPageUrl), downloads nothing and opens no new
// windows. Besides the system's authorities it trusts those the client
// gives it in one PEM file (--ca-file=PATH: its settings' CAfile and the
// certificates of its CApath), for service-domain pages only, with the chain
// and the host name checked. GTK's loop runs here, never in the
// client.

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "controller/InvokeXml.h"
#include "controller/MovieHost.h"
#include "controller/PeerFrame.h"
#include "platform/Text.h"

using norv::webui::Frame;
using norv::webui::FrameReader;
using norv::webui::FrameType;

namespace {

constexpr char kWaitingPage[] =
    "<html><body style='margin:0;background:#1f3a5f;color:#fff;font-family:sans-serif;overflow:hidden'>"
    "<p style='margin-top:40vh;text-align:center;font-size:20px'>Norv Zederid is waiting for its meeting.</p>"
    "</body></html>";

// Stands in for the page's external object and the movie's call-out.
constexpr char kBridgeScript[] = R"JS((function () {
  var post = function (m) { return window.webkit.messageHandlers.norv.postMessage(m); };
  var external = {
    FlashCall: function () {
      var n = arguments.length, last = n ? arguments[n - 1] : undefined;
      post({ kind: 'script', name: n > 0 ? String(arguments[0]) : '',
             args: n > 1 && typeof arguments[1] === 'string' ? arguments[1] : '',
             argc: n, lastIsString: typeof last === 'string' });
      return 0;
    }
  };
  try { Object.defineProperty(window, 'external', { value: external, configurable: true }); }
  catch (e) { window.norvExternal = external; }
  window.norvFlashCall = function (xml) { return post({ kind: 'flash', xml: String(xml) }); };
  document.addEventListener('DOMContentLoaded', function () {
    if (document.body) document.body.style.overflow = 'hidden';
  });
})();)JS";

// A movie call of the page waiting for the client's answer.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

struct Host {
  int fd = 3;
  FrameReader reader;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> domains;
  std::vector<std::string> prefixes;
  // The client's own authorities; null when it names none.
  GTlsDatabase* extraCa = nullptr;
  bool silent = true;
  std::uint32_t nextId = 1;
  // The page's calls wait until its load is reported, so the client has
  // found the page's movie before the first request reaches it.
  bool loaded = false;
  std::vector<Frame> held;
  // The page asked for failed; the waiting page replaces it once that load
  // has ended.
  bool failed = false;
  // The waiting page now loading stands in for a page asked for, and is
  // reported as such.
  bool waiting = false;
  // A page whose certificate was accepted after all, to load again, and
  // that certificate.
  std::string retry;
  GTlsCertificate* allowed = nullptr;
  // The load that ends next was given up for another: its end says nothing
  // of a page.
  bool cancelled = false;
  // Counts the client's page requests, so that a waiting page due to an
  // older one never replaces a newer page.
  unsigned opened = 0;
  // The page's movie calls by frame id, until the client answers them.
  std::map<std::uint32_t, PendingReply> replies;
};

Host host;

void Send(const Frame& frame) {
  const std::string bytes = norv::webui::EncodeFrame(frame);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(host.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // the client is gone
    done += static_cast<std::size_t>(n);
  }
}

std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return {};
  std::size_t end = url.find_first_of("/?#", start + 3);
  std::string h = url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  if (h.find('@') != std::string::npos) return {};  // no credentials in a page's address
  const std::size_t colon = h.rfind(':');
  if (colon != std::string::npos) h = h.substr(0, colon);
  return plat::text::AsciiLower(h);
}

bool ServiceDomainPage(const std::string& url) {
  if (url.compare(0, 8, "https://") != 0) return false;
  const std::string h = HostOf(url);
  for (const std::string& d : host.domains) {
    if (h == d) return true;
    if (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

// An address as WebKit holds it: a space or a letter beyond ASCII
// percent-encoded, dot segments resolved. A page under a folder such as
// "Jö Doe" reaches the navigation check in this form, whichever form it
// was asked for in.
std::string Canonical(const std::string& url) {
  // The request reads its text as Latin-1: UTF-8 goes in percent-encoded.
  std::string ascii;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ascii += c;
    } else {
      ascii += '%';
      ascii += "0123456789ABCDEF"[byte >> 4];
      ascii += "0123456789ABCDEF"[byte & 15];
    }
  }
  WebKitURIRequest* request = webkit_uri_request_new(ascii.c_str());
  const char* uri = webkit_uri_request_get_uri(request);
  std::string canonical = uri != nullptr && *uri != '\0' ? uri : url;
  g_object_unref(request);
  return canonical;
}

bool Allowed(const std::string& url) {
  if (url == "about:blank") return true;
  const std::string canonical = Canonical(url);
  for (const std::string& p : host.prefixes)
    if (canonical.compare(0, p.size(), p) == 0) return true;
  return ServiceDomainPage(url);
}

std::string JsString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsProperty(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && !jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Settles the page's promise of movie call id: with the client's result
// (a kReturnValue frame's <string>, <undefined/> or <null/>), or rejected
// with why when the result is null.
void Settle(std::uint32_t id, const std::string* result, const std::string& why) {
  const auto it = host.replies.find(id);
  if (it == host.replies.end()) return;
  const PendingReply pending = it->second;
  host.replies.erase(it);
  if (!result) {
    webkit_script_message_reply_return_error_message(pending.reply, why.c_str());
  } else {
    JSCValue* value = nullptr;
    if (result->empty() || *result == "<undefined/>") {
      value = jsc_value_new_undefined(pending.context);
    } else if (*result == "<null/>") {
      value = jsc_value_new_null(pending.context);
    } else {
      const auto text = norv::webui::ParseResult(*result);
      value = jsc_value_new_string(pending.context, text ? text->c_str() : result->c_str());
    }
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// A movie call that will never reach the client is refused at once.
void Drop(const Frame& frame) {
  if (frame.type == FrameType::kFlashCall) Settle(frame.id, nullptr, "the page changed before the call was sent");
}

void SendOrHold(Frame frame) {
  if (host.loaded) {
    Send(frame);
  } else if (host.held.size() < 256) {
    host.held.push_back(std::move(frame));
  } else {
    Drop(frame);
  }
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  const std::string kind = jsc_value_is_object(value) ? JsProperty(value, "kind") : std::string();
  if (kind == "flash") {
    const std::string xml = JsProperty(value, "xml");
    if (xml.size() > norv::webui::kMaxInvokeBytes) {
      webkit_script_message_reply_return_error_message(reply, "the call is too big");
      return TRUE;
    }
    const std::uint32_t id = host.nextId++;
    host.replies[id] = PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
    SendOrHold(Frame{FrameType::kFlashCall, id, {xml}});
    return TRUE;
  }
  if (kind == "script") {
    std::string args = JsProperty(value, "args");
    if (args.size() <= norv::webui::kMaxInvokeBytes) {
      SendOrHold(Frame{FrameType::kScriptCall, host.nextId++,
                       {JsProperty(value, "name"), std::move(args), JsProperty(value, "argc"),
                        JsProperty(value, "lastIsString") == "true" ? "1" : "0"}});
    }
  }
  // The script road answers at once, as the page's external object does.
  JSCValue* none = jsc_value_new_undefined(context);
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

struct PendingCall {
  std::uint32_t id;
};

void OnCallDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    if (error) g_error_free(error);
    Send(Frame{FrameType::kFailed, call->id, {}});
  } else {
    std::string answer = "<null/>";
    if (jsc_value_is_undefined(value)) {
      answer = "<undefined/>";
    } else if (!jsc_value_is_null(value)) {
      char* s = jsc_value_to_string(value);
      answer = norv::webui::BuildStringResult(s ? s : "");
      g_free(s);
    }
    g_object_unref(value);
    Send(Frame{FrameType::kResult, call->id, {answer}});
  }
  delete call;
}

void RunCall(const Frame& frame) {
  const auto call = norv::webui::ParseInvoke(frame.Field(0));
  if (!call) {
    Send(Frame{FrameType::kFailed, frame.id, {}});
    return;
  }
  std::string args;
  for (const auto& a : call->arguments) {
    if (!args.empty()) args += ',';
    args += JsString(a.value);
  }
  const std::string script = "(function(){var f=window[" + JsString(call->name) +
                             "];if(typeof f!=='function')throw new Error('no function');return f.apply(window,[" +
                             args + "]);})()";
  webkit_web_view_evaluate_javascript(host.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, OnCallDone, new PendingCall{frame.id});
}

void OnFindDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool has = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  Send(Frame{has ? FrameType::kOk : FrameType::kFailed, call->id, {}});
  delete call;
}

void ShowWaitingPage() {
  host.waiting = true;
  webkit_web_view_load_html(host.view, kWaitingPage, nullptr);
}

gboolean ShowWaitingPageLater(gpointer opened) {
  if (GPOINTER_TO_UINT(opened) == host.opened) ShowWaitingPage();
  return G_SOURCE_REMOVE;
}

void Open(const Frame& frame) {
  const std::string& url = frame.Field(0);
  host.failed = false;
  host.waiting = false;
  host.retry.clear();
  ++host.opened;
  if (!Allowed(url)) {
    std::fprintf(stderr, "norv-webhost: refused to open a page outside the service domains\n");
    ShowWaitingPage();
    Send(Frame{FrameType::kFailed, frame.id, {}});
    return;
  }
  webkit_web_view_load_uri(host.view, url.c_str());
  Send(Frame{FrameType::kOk, frame.id, {}});
}

void Handle(const Frame& frame) {
  switch (frame.type) {
    case FrameType::kLoad:
    case FrameType::kNavigate:
      Open(frame);
      break;
    case FrameType::kCall:
      RunCall(frame);
      break;
    case FrameType::kFindMovie: {
      static const char kHasMovie[] =
          "typeof window.containerResponse==='function'||typeof window.containerVersion==='function'";
      webkit_web_view_evaluate_javascript(host.view, kHasMovie, -1, nullptr, nullptr, nullptr, OnFindDone,
                                          new PendingCall{frame.id});
      break;
    }
    case FrameType::kBackground: {
      GdkRGBA rgba{((frame.id >> 16) & 0xFF) / 255.0, ((frame.id >> 8) & 0xFF) / 255.0, (frame.id & 0xFF) / 255.0,
                   1.0};
      webkit_web_view_set_background_color(host.view, &rgba);
      break;
    }
    case FrameType::kSilent:
      host.silent = frame.id != 0;
      break;
    case FrameType::kDropTarget:
      if (frame.id == 0) gtk_drag_dest_unset(GTK_WIDGET(host.view));
      break;
    case FrameType::kStop:
      webkit_web_view_stop_loading(host.view);
      break;
    case FrameType::kResize: {
      const int w = std::atoi(frame.Field(0).c_str());
      const int h = std::atoi(frame.Field(1).c_str());
      if (w > 0 && h > 0) {
        gtk_window_move(GTK_WINDOW(host.window), 0, 0);
        gtk_window_resize(GTK_WINDOW(host.window), w, h);
      }
      break;
    }
    case FrameType::kReturnValue:
      Settle(frame.id, &frame.Field(0), std::string());
      break;
    case FrameType::kFailed:
      Settle(frame.id, nullptr, frame.Field(0).empty() ? "the client could not handle the call" : frame.Field(0));
      break;
    default:
      break;  // kWindowed: nothing to do for a page
  }
}

gboolean OnSocket(gint, GIOCondition condition, gpointer) {
  char buffer[65536];
  const ssize_t n = read(host.fd, buffer, sizeof buffer);
  if (n <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  host.reader.Append(buffer, static_cast<std::size_t>(n));
  Frame frame;
  for (;;) {
    const auto status = host.reader.Next(frame);
    if (status == FrameReader::Result::kMalformed) {
      std::fprintf(stderr, "norv-webhost: malformed frame from the client\n");
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    if (status != FrameReader::Result::kFrame) break;
    Handle(frame);
  }
  (void)condition;
  return G_SOURCE_CONTINUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Sub-frames and the page itself stay inside the allowed origins.
    if (uri && !Allowed(uri) && std::strncmp(uri, "data:", 5) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);  // nothing is downloaded
    return TRUE;
  }
  return FALSE;
}

// Whether the page now committed came over a certificate that verified,
// with the system's authorities or as the one the client's allowed; pages
// not over https need none.
bool CommittedPageVerified(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || g_ascii_strncasecmp(uri, "https:", 6) != 0) return true;
  GTlsCertificate* certificate = nullptr;
  GTlsCertificateFlags errors{};
  if (!webkit_web_view_get_tls_info(view, &certificate, &errors) || !certificate) return false;
  return errors == 0 || (host.allowed && g_tls_certificate_is_same(certificate, host.allowed));
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) {
    host.loaded = false;
    for (const Frame& frame : host.held) Drop(frame);
    host.held.clear();
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED && !host.waiting && !CommittedPageVerified(view)) {
    // WebKit can commit a page it went on to load by itself after a load
    // was given up (a busy machine), without the certificate's check: such
    // a page is not shown as the one asked for.
    std::fprintf(stderr, "norv-webhost: the page came without a verified certificate; showing the waiting page\n");
    host.failed = true;
    webkit_web_view_stop_loading(view);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (host.cancelled) {
    host.cancelled = false;
    return;
  }
  if (!host.retry.empty()) {
    const std::string uri = std::move(host.retry);
    host.retry.clear();
    webkit_web_view_load_uri(view, uri.c_str());
    return;
  }
  if (host.failed) {
    // Not the page asked for: the client hears of the waiting page instead.
    host.failed = false;
    g_idle_add(ShowWaitingPageLater, GUINT_TO_POINTER(host.opened));
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (host.waiting) {
    host.waiting = false;
    Send(Frame{FrameType::kDocumentComplete, 0, {plat::webui::kWaitingPageUrl}});
  } else if (uri && std::strncmp(uri, "about:", 6) != 0) {
    Send(Frame{FrameType::kDocumentComplete, 0, {uri}});
  }
  host.loaded = true;
  for (const Frame& frame : host.held) Send(frame);
  host.held.clear();
}

// A page that does not load (no network, a refused certificate, a name
// that does not resolve) gives way to the waiting page, never to an error
// page the client would take for a page without the movie.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // A load given up for another (a page loaded again once its certificate
  // is allowed) can end as late as the next one runs, and as the network
  // layer's cancel: it says nothing of the page now loading.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // Its end follows: no page, neither the one asked for nor a failed one.
    if (!host.failed) host.cancelled = true;
    return FALSE;
  }
  std::fprintf(stderr, "norv-webhost: the page did not load (%s); showing the waiting page\n",
               error ? error->message : "no reason given");
  host.failed = true;
  return TRUE;
}

// A service-domain page whose certificate only lacks a known authority is
// loaded again once its chain verifies against the client's authorities for
// that very host; anything else fails as usual.
gboolean OnTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                     gpointer) {
  if (!host.extraCa || !uri || errors != G_TLS_CERTIFICATE_UNKNOWN_CA || !ServiceDomainPage(uri)) return FALSE;
  const std::string name = HostOf(uri);
  GSocketConnectable* identity = g_network_address_new(name.c_str(), 443);
  GError* error = nullptr;
  const GTlsCertificateFlags verdict =
      g_tls_database_verify_chain(host.extraCa, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                  nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_object_unref(identity);
  if (error) {
    g_error_free(error);
    return FALSE;
  }
  if (verdict != 0) {
    std::fprintf(stderr, "norv-webhost: the page's certificate does not verify with the configured authorities\n");
    return FALSE;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, name.c_str());
  if (host.allowed) g_object_unref(host.allowed);
  host.allowed = G_TLS_CERTIFICATE(g_object_ref(certificate));
  // Loaded again once the refused load has ended, which nobody hears of.
  host.retry = uri;
  return TRUE;
}

gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return host.silent; }

void OnDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void OnWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  std::fprintf(stderr, "norv-webhost: the web process ended\n");
  std::exit(1);
}

// WebKit's sandbox needs unprivileged user namespaces; without them it
// would refuse to start at all.
bool SandboxPossible() {
  if (access("/usr/bin/bwrap", X_OK) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  std::string caFile;
  bool sandbox = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--fd=", 0) == 0) host.fd = std::atoi(a.c_str() + 5);
    else if (a.rfind("--display=", 0) == 0) display = a.substr(10);
    else if (a.rfind("--allow-domain=", 0) == 0) host.domains.push_back(a.substr(15));
    else if (a.rfind("--allow-prefix=", 0) == 0) host.prefixes.push_back(Canonical(a.substr(15)));
    else if (a.rfind("--ca-file=", 0) == 0) caFile = a.substr(10);
    else if (a == "--no-sandbox") sandbox = false;
  }
  if (!caFile.empty()) {
    GError* error = nullptr;
    host.extraCa = g_tls_file_database_new(caFile.c_str(), &error);
    if (!host.extraCa) {
      std::fprintf(stderr, "norv-webhost: the CA file can't be read (%s)\n", error ? error->message : "");
      if (error) g_error_free(error);
    }
  }
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (sandbox && !SandboxPossible()) {
    std::fprintf(stderr, "norv-webhost: the kernel refuses user namespaces; WebKit runs without its sandbox\n");
    sandbox = false;
  }
  if (!sandbox) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  // Software drawing: no GPU process on a virtual display.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gdk_set_allowed_backends("x11");
  int gtkArgc = 1;
  if (!gtk_init_check(&gtkArgc, &argv)) {
    Send(Frame{FrameType::kUnavailable, 0, {"no X display for the web page"}});
    return 1;
  }

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownload), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The manager keeps its own reference to the script.
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::norv", G_CALLBACK(OnScriptMessage), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "norv", nullptr)) {
    Send(Frame{FrameType::kUnavailable, 0, {"the page's script handler could not be set up"}});
    return 1;
  }
  host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, nullptr));
  g_signal_connect(host.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(host.view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(host.view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(host.view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), nullptr);
  g_signal_connect(host.view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), nullptr);

  // A popup: no window manager frames or moves it before the client takes it in.
  host.window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(host.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
  webkit_web_view_load_html(host.view, kWaitingPage, nullptr);
  gtk_widget_show_all(host.window);
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(host.window));
  gdk_display_sync(gdk_display_get_default());

  Send(Frame{FrameType::kHello, 0, {std::to_string(xid)}});
  g_unix_fd_add(host.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnSocket, nullptr);
  gtk_main();
  return 0;
}
