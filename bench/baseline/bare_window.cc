// The bare platform, for benchmarks only: a GTK 3 window with a WebKitGTK 4.1
// view showing a static page from a custom scheme. It answers one script
// message with a reply ("get_status"), and on "burst" pushes N lines from a
// worker thread in the cheapest way: a locked queue, one g_idle_add per batch
// and one script evaluation per batch. Nothing built on this stack can do
// less, so the product is measured against it.
//
//   bare-window [--automation]
//
// The page is read from BARE_PAGE_DIR at start and served from memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kScheme = "bare";
constexpr const char* kStartUrl = "bare://app/index.html";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct Asset {
  std::string body;
  std::string type;
};

// A file that cannot be opened still gets an entry, with an empty body, so serve() can rely on
// "/index.html" being there.
std::map<std::string, Asset> load_page() {
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html"}, {"page.js", "text/javascript"}, {"style.css", "text/css"}};
  std::map<std::string, Asset> page;
  for (const auto& [name, type] : files) {
    std::ifstream in(std::string(BARE_PAGE_DIR).append("/").append(name), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    page[std::string("/").append(name)] = {body.str(), type};
  }
  return page;
}

// The page-side API: window.bridge.invoke(cmd) and listen(event, handler),
// shaped like the product's so one benchmark script drives both.
constexpr const char* kPageApi = R"JS((() => {
  const port = window.webkit.messageHandlers.bare;
  const handlers = new Map();
  window.__bareDeliver = (batch) => {
    for (const [name, payload] of batch) {
      const set = handlers.get(name);
      if (set) for (const h of set) h({ payload });
    }
  };
  window.bridge = Object.freeze({
    invoke: (cmd, args) => port.postMessage(JSON.stringify({ cmd, args })),
    listen: (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return Promise.resolve(() => handlers.get(name).delete(handler));
    },
  });
})();)JS";

// Lines from the worker thread, handed to the main loop in batches.
class LineQueue {
 public:
  explicit LineQueue(WebKitWebView* view) : view_(view) {}

  // Called on a worker thread. While a flush is pending, further lines just join the queue: three
  // pushes before the main loop is idle cost one g_idle_add and make one batch of three.
  void push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add(&LineQueue::flush, this);
    }
  }

 private:
  // Runs on the main loop, where the web view must be used. The lock covers only the swap, so
  // workers can go on queueing while the script is built and handed over.
  static gboolean flush(gpointer data) {
    auto* self = static_cast<LineQueue*>(data);
    std::vector<std::string> batch;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      batch.swap(self->lines_);
      // Cleared in the same locked step as the swap: a later push then schedules a new flush.
      // Cleared after unlocking, a line pushed in between would wait with no flush to take it.
      self->scheduled_ = false;
    }
    std::string script = "window.__bareDeliver([";
    for (const auto& line : batch) {
      script += R"(["vpn-log",")";
      script += line;
      script += R"("],)";
    }
    // Turns the comma after the last entry into the closing bracket:
    // [["vpn-log","a"],["vpn-log","b"], ends as ...,"b"]]. This needs a batch that is not empty,
    // which holds because a flush is scheduled only by a push.
    script.back() = ']';
    script += ");";
    webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  WebKitWebView* view_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool scheduled_ = false;
};

// Shared by the callbacks through their data pointer. It lives in main() for the whole run, and
// `page` is not changed once loaded, so responses may point into it.
struct Bare {
  std::map<std::string, Asset> page;
  WebKitWebView* view = nullptr;
  std::unique_ptr<LineQueue> lines;
  std::vector<std::thread> workers;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  auto it = bare->page.find(webkit_uri_scheme_request_get_path(request));
  // An unknown path is answered with the index page rather than an error.
  if (it == bare->page.end()) it = bare->page.find("/index.html");
  const Asset& asset = it->second;
  // The stream borrows the asset's bytes without copying and has no function to free them; they
  // must outlive the request.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset.body.data(), static_cast<gssize>(asset.body.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset.type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Finds the command by a plain text search, not by parsing. Whatever the message, the reply is the
// same fixed status, and for a burst it does not wait for the lines.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  g_autofree char* text = jsc_value_to_string(value);
  if (std::strstr(text, "\"burst\"")) {
    // {"cmd":"burst","args":{"lines":N}}
    const char* n = std::strstr(text, "\"lines\":");
    // 8 is the length of "lines": with its quotes and colon, so "lines":5000 is read from the 5.
    // Without that key the count is 0 and the worker pushes nothing.
    const long count = n ? std::strtol(n + 8, nullptr, 10) : 0;
    LineQueue* queue = bare->lines.get();
    // The pointer and the count are captured by value since the thread outlives this call. The
    // thread object is kept because destroying a joinable one ends the program.
    bare->workers.emplace_back([queue, count] {
      for (long i = 1; i <= count; ++i)
        queue->push(std::string("[OUT] line ").append(std::to_string(i)));
    });
  }
  GObjectPtr<JSCValue> answer(jsc_value_new_from_json(
      jsc_value_get_context(value), R"({"running":false,"mode":null,"uptime_secs":0})"));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer bare) -> WebKitWebView* {
                     // Automation is given the one view that main() made, not a new one.
                     return static_cast<Bare*>(bare)->view;
                   }),
                   data);
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  gtk_init(nullptr, nullptr);
  Bare bare;
  bare.page = load_page();

  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  // `bare` is passed by address and read again on later requests, so the page is loaded into it
  // first.
  webkit_web_context_register_uri_scheme(context.get(), kScheme, &serve, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(&on_automation_started),
                     &bare);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Injected at document start, so window.bridge exists before page.js runs, and in the top frame
  // only.
  WebKitUserScript* script =
      webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  // The name must match both messageHandlers.bare in kPageApi and the detail after "::" in the
  // signal below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bare",
                                                                         nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::bare",
                   G_CALLBACK(&on_message), &bare);

  // Rendered like the product: without hardware acceleration.
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new with properties.
  bare.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(),
      "settings", settings.get(), "is-controlled-by-automation", automation, nullptr));
  // Needs the view, and must exist before the page loads, as a burst message uses it unchecked.
  bare.lines = std::make_unique<LineQueue>(bare.view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 680);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  // Swapped, so the handler gets the window as its first argument: a page that closes itself
  // destroys the window, whose "destroy" then ends gtk_main().
  g_signal_connect_swapped(bare.view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(bare.view, kStartUrl);
  gtk_widget_show_all(window);
  gtk_main();
  for (auto& worker : bare.workers) worker.detach();
  // _Exit runs no destructors, so `bare` and its queue stay in place for workers still pushing; it
  // need not flush stdio either, hence the flush by hand.
  std::fflush(stdout);
  std::_Exit(0);
}
