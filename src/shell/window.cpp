// The GTK window, the web view with the page's own scheme, the bridge to the operation registry,
// the event pump, and the Shell services (folder chooser, browser, quit, fatal error).

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "shell/bridge_script.hpp"
#include "shell/event_queue.hpp"
#include "shell/shell.hpp"

namespace mavol::shell {

namespace {

// Calls nested deeper than this are refused before anything walks them.
constexpr size_t kMaxCallDepth = 64;

void logLine(const std::string& text) { std::fprintf(stderr, "mavol: %s\n", text.c_str()); }

// Runs f on the main loop (at default priority, so calls and events are not starved by idle work).
void onMainLoop(std::function<void()> f) {
  // GLib carries only a pointer, so the function moves to the heap; the destroy callback deletes
  // it once the source is removed.
  auto* fn = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Holds the GTK and WebKit objects, which are touched on the main thread only; calls from other
// threads reach them through onMainLoop. It must be owned by a shared_ptr, because queued work
// takes shared_from_this to keep the object alive, while signal handlers get a plain pointer.
class Window final : public app::Shell, public std::enable_shared_from_this<Window> {
 public:
  Window(const Options& o, const Hooks& h) : opts_(o), hooks_(h) {
    if (!opts_.assets) opts_.assets = embeddedAssets();
    if (!opts_.openExternal) {
      // A plain this is enough, as the function lives inside the object it points to. A shared_ptr
      // here would form a cycle and the window would never be freed.
      opts_.openExternal = [this](const std::string& url) { showInBrowser(url); };
    }
    // The constructor must run on the GTK thread: chooseFolder and fatalError compare against this
    // id.
    mainThread_ = std::this_thread::get_id();
  }

  // --- app::Shell ---

  void emit(std::string_view name, Json payload) override {
    // push returns true only when the page is ready and no send is under way, so a burst of events
    // schedules one flush, not one each.
    if (events_.push(name, payload)) scheduleFlush();
  }

  Result<std::string> chooseFolder(std::string_view title) override {
    std::string t(title);
    // Waiting on the future here would block the very loop that has to answer it, so the main
    // thread runs the dialog directly.
    if (std::this_thread::get_id() == mainThread_) return runFolderDialog(t, nullptr);
    // Shared with the queued dialog, so an answer that comes after this caller has given up still
    // has a promise to go to.
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    auto self = shared_from_this();
    onMainLoop([self, t, done] { self->runFolderDialog(t, done); });
    // Nothing answers once the main loop has ended: the caller is not kept waiting for ever.
    while (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
      // Checked after each 100 ms wait, so a waiting caller returns soon after the loop ends.
      if (loopEnded_.load()) return fail("the window has closed");
    }
    return result.get();
  }

  void openURL(std::string_view url) override {
    std::string u(url);
    // A refused address is only logged; the caller gets no error.
    if (!isWebURL(u)) {
      logLine("not opening " + quote(u) + ": only http and https addresses open in the browser");
      return;
    }
    auto self = shared_from_this();
    onMainLoop([self, u] { self->opts_.openExternal(u); });
  }

  void quit() override {
    // Queued, so it can be called from any thread and gtk_main_quit runs inside the loop it ends.
    onMainLoop([] { gtk_main_quit(); });
  }

  void fatalError(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    // _exit below does not flush stdio, and it also skips destructors, exit handlers and the
    // shutdown hook.
    std::fflush(stderr);
    // Started from the desktop, the program has no terminal to say it on: the reason is shown in
    // a window, and the process ends once that is closed. Off the main loop's thread nothing can
    // be shown.
    if (std::this_thread::get_id() == mainThread_) {
      const std::string text(message);
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                 "Mavol can't start");
      // The message goes in as an argument, so a percent sign in it is shown and not read as a
      // format.
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), opts_.title.c_str());
      (void)gtk_dialog_run(GTK_DIALOG(dialog));
    }
    _exit(1);
  }

  // --- the window ---

  Status open() {
    // The order in this method matters: the context and the content manager are finished before
    // the view is created from them, the handlers are connected before anything loads, and loading
    // comes last so that no early signal is missed.
    if (hooks_.storageDir) storageDir_ = hooks_.storageDir();
    WebKitWebsiteDataManager* data;
    if (!storageDir_.empty()) {
      const std::string base = paths::join(storageDir_, "webview");
      const std::string cache = paths::join(base, "cache");
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    } else {
      // With no storage directory, the web view keeps its data in memory only.
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Window::onSchemeRequest,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Marks the scheme as secure, so the page is not treated as insecure content, and as usable
    // for requests made in CORS mode.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (opts_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&Window::onAutomationStarted),
                       this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string ownPages = scheme + "://*/*";
    const char* allow[] = {ownPages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        detail::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after "::", the registered name and the one the bridge script looks up must stay the same.
    g_signal_connect(ucm, "script-message-with-reply-received::mavol",
                     G_CALLBACK(&Window::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mavol", nullptr);

    // These properties can be set only while the view is being constructed, hence g_object_new.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm,
                                         "is-controlled-by-automation",
                                         opts_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);

    // GdkRGBA takes 0 to 1, so a colour of 51 becomes 0.2; alpha already has that range.
    const GdkRGBA bg{opts_.red / 255.0, opts_.green / 255.0, opts_.blue / 255.0, opts_.alpha};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);
    g_signal_connect(view_, "close", G_CALLBACK(&Window::onViewClose), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
    GdkGeometry hints{};
    hints.min_width = opts_.minWidth;
    hints.min_height = opts_.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    paintWindowBackground(bg);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::onWindowDestroy), this);
    gtk_widget_show_all(window_);

    webkit_web_view_load_uri(view_, std::string(kStartURI).c_str());
    return ok();
  }

  // The main loop has ended: the window disappears at once, before the shutdown hook runs.
  void loopEnded() {
    // Set before the shutdown hook runs, so threads waiting in chooseFolder give up and a hook
    // that waits for them is not held.
    loopEnded_.store(true);
    if (window_) gtk_widget_hide(window_);
    // No loop is running any more to send the hide request to the display, so it is pushed out
    // here.
    gdk_display_flush(gdk_display_get_default());
  }

  // Tears the window down after the shutdown hook (only tests run more than one window per
  // process).
  void close() {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
      GtkWidget* w = window_;
      // Cleared and disconnected before the destroy; otherwise onWindowDestroy would call
      // gtk_main_quit with no loop running.
      window_ = nullptr;
      g_signal_handlers_disconnect_by_data(w, this);
      gtk_widget_destroy(w);
    }
    // The view is a child of the window and is destroyed with it, so only the pointer is dropped.
    // A flush still queued sees null and sends nothing.
    view_ = nullptr;
    if (context_) {
      g_object_unref(context_);
      context_ = nullptr;
    }
  }

 private:
  // Carries one call from the main thread to its worker and back. It holds references to the
  // window, the reply and the script context until deliverReply releases them; the worker only
  // fills in text.
  struct PendingReply {
    std::shared_ptr<Window> window;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
  };

  void paintWindowBackground(const GdkRGBA& bg) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&bg);
    // GTK 3 takes backgrounds from CSS. For the opaque colour 51, 102, 153 the rule reads "window
    // { background-color: rgb(51,102,153); }".
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider.
    g_object_unref(css);
  }

  void showInBrowser(const std::string& url) {
    GError* err = nullptr;
    // The parent may be null, when the window is not open yet or already gone.
    if (!gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(),
                                GDK_CURRENT_TIME, &err)) {
      logLine("cannot open " + quote(url) + ": " + (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
    }
  }

  // --- events ---

  void scheduleFlush() {
    // The captured pointer keeps the object alive until the queued flush has run.
    auto self = shared_from_this();
    onMainLoop([self] { self->flush(); });
  }

  // Sends one batch; the next goes once the page has run the function that delivers this one.
  void flush() {
    // Without a view the window is gone: nothing is sent again, and the queue stays at its cap.
    if (!view_) return;
    // An empty result has also cleared the queue's busy mark, so the next push can schedule a send
    // again.
    auto batch = events_.take();
    if (!batch) return;
    std::string script;
    script.reserve(detail::kDeliverOpen.size() + batch->size() + detail::kDeliverClose.size());
    script.append(detail::kDeliverOpen).append(*batch).append(detail::kDeliverClose);
    // Frees the batch before the call, since the script already holds a copy of it.
    batch.reset();
    webkit_web_view_call_async_javascript_function(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          // Takes over the heap-held pointer allocated below, so it is released however this
          // callback ends.
          std::unique_ptr<std::shared_ptr<Window>> self(static_cast<std::shared_ptr<Window>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), res, &err);
          if (v) g_object_unref(v);
          if (err) g_error_free(err);  // the page went away; its events go with it
          // Reported after a failure too: without it the queue would stay busy and no later batch
          // would be scheduled.
          if ((*self)->events_.taken()) (*self)->scheduleFlush();
        },
        new std::shared_ptr<Window>(shared_from_this()));
  }

  void pageCommitted() {
    // Starts the events that were queued before the page existed. If a batch is in flight already,
    // its completion carries on instead.
    if (events_.pageReady()) scheduleFlush();
  }

  // --- calls ---

  // The reply text the page's bridge reads: {"ok":true,"result":...} or {"ok":false,"error":...}.
  std::string runCall(const std::string& message) const {
    // Hides the namespace's fail on purpose of type: errors leave here as reply text, not as a
    // Result.
    auto fail = [](const std::string& err) {
      return dumpJson(Json{{"ok", false}, {"error", err}});
    };
    auto msg = parseJson(message, kMaxCallDepth);
    if (!msg) return fail("malformed call: " + msg.error().message);
    if (!msg->is_object()) return fail("malformed call");
    auto it = msg->find("name");
    if (it == msg->end() || !it->is_string()) return fail("malformed call");
    // Refers into msg, so it is valid only as long as msg is.
    const std::string& name = it->get_ref<const std::string&>();
    static const Json kNoArgs = Json::array();
    auto args = msg->find("args");
    // A call without "args" is passed on with an empty array.
    auto r = hooks_.registry->callText(name, args == msg->end() ? kNoArgs : *args);
    if (!r) return fail(r.error().message);
    // The registry's answer is already JSON text and is spliced in without being parsed again: "3"
    // gives {"ok":true,"result":3}.
    return "{\"ok\":true,\"result\":" + *r + "}";
  }

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Checked for each message against the address the view shows now. Every path returns TRUE,
    // which tells WebKit that the reply is taken care of, now or later.
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!uri || !isOwnURL(uri)) {
      webkit_script_message_reply_return_error_message(
          reply, "calls are accepted only from the application's own pages");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string message(raw ? raw : "");
    g_free(raw);

    // The reply is sent after this handler has returned, so it and the script context need
    // references of their own.
    auto* pending = new PendingReply{self->shared_from_this(),
                                     webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
    try {
      // Each call gets its own thread, so a slow operation does not freeze the window. Calls may
      // therefore finish in a different order than they were made; each answers through its own
      // reply.
      std::thread([pending, message = std::move(message)] {
        pending->text = pending->window->runCall(message);
        // The script and reply objects belong to the main thread, so the worker hands the result
        // back there.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Window::deliverReply, pending, nullptr);
      }).detach();
    } catch (const std::system_error& e) {
      // The thread did not start, so pending still belongs to this handler, which is on the main
      // thread and can answer at once.
      pending->text = dumpJson(
          Json{{"ok", false}, {"error", std::string("cannot start the call: ") + e.what()}});
      deliverReply(pending);
    }
    return TRUE;
  }

  // Must run on the main thread and once per PendingReply, since it drops the references and
  // deletes it. The bridge script parses the text and turns "ok": false into a rejected promise.
  static gboolean deliverReply(gpointer data) {
    auto* p = static_cast<PendingReply*>(data);
    JSCValue* v = jsc_value_new_string(p->js, p->text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    g_object_unref(p->js);
    webkit_script_message_reply_unref(p->reply);
    delete p;
    return G_SOURCE_REMOVE;
  }

  // --- the page's own scheme ---

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    std::string path = rawPath ? rawPath : "";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
    if (path.empty() || path.back() == '/') path += "index.html";
    std::optional<Asset> asset;
    // Looks for ".." as a whole path segment at the start, in the middle or at the end. "a/../b"
    // is refused, while a name such as "a..b.js" passes.
    const bool climbs = path == ".." || path.starts_with("../") || path.find("/../") != std::string::npos ||
                        path.ends_with("/..");
    if (!climbs) asset = self->opts_.assets(path);
    // A refused path and a missing file get the same "not found" answer.
    if (!asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The GBytes uses this string's buffer without copying it. The string is deleted with the last
    // reference, so the stream can still be read after this function returns.
    auto* held = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the page's own documents load here; web links open in the system browser.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // FALSE leaves responses to WebKit's default handling. It must come first, because the cast
    // below is valid only for the two navigation types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* rawUri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = rawUri ? rawUri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOwnURL(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A clicked https link or a request for a new window goes to the browser. A script that merely
    // sets the location to a web address is neither a click nor a new window, so it is ignored
    // without opening anything.
    const bool link =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (link && isWebURL(uri)) self->opts_.openExternal(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // Before the commit the view still holds the previous document or none, and events sent then
    // would miss the new page.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (uri && isOwnURL(uri)) self->pageCommitted();
  }

  static void onViewClose(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Leads on to onWindowDestroy, so a page closing itself ends the main loop just as closing the
    // window does.
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  static void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // GTK is destroying both widgets, so the pointers are cleared first; flush, onScriptMessage
    // and close test them before use.
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  // --- automation ---

  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "mavol");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The handler is given the same Window pointer, through which it finds the view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Window::onCreateWebView), data);
  }

  static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
    // Hands the session the existing view instead of making another, so automation drives the real
    // page.
    return static_cast<Window*>(data)->view_;
  }

  // --- folder chooser ---

  using FolderPromise = std::shared_ptr<std::promise<Result<std::string>>>;

  // With `done`, shows the dialog and answers through the promise; without, runs it modally on
  // the main thread and answers directly.
  Result<std::string> runFolderDialog(const std::string& title, FolderPromise done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    // Captures nothing, so it converts to the plain function pointer kept in Wait. A cancelled
    // dialog gives "", which callers receive as a success with an empty path.
    auto answer = [](GtkFileChooserNative* d, gint response) -> std::string {
      if (response != GTK_RESPONSE_ACCEPT) return "";
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      std::string path = name ? name : "";
      g_free(name);
      return path;
    };
    if (!done) {
      gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
      std::string path = answer(dialog, response);
      g_object_unref(dialog);
      return path;
    }
    struct Wait {
      FolderPromise done;
      std::string (*answer)(GtkFileChooserNative*, gint);
    };
    // Freed by the destroy callback passed with the signal connection, so the handler itself must
    // not delete it.
    auto* wait = new Wait{std::move(done), answer};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->done->set_value(w->answer(GTK_FILE_CHOOSER_NATIVE(d), response));
          // Drops the reference that kept the dialog alive while it was shown.
          g_object_unref(d);
        }),
        wait, [](gpointer data, GClosure*) { delete static_cast<Wait*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    // Only fills the return type: the real answer goes through the promise, and chooseFolder
    // ignores this one.
    return std::string();
  }

  Options opts_;
  // The hooks are copied, but the registry inside is a borrowed pointer.
  Hooks hooks_;
  std::thread::id mainThread_;
  std::string storageDir_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;

  EventQueue events_;
  // Atomic because the main thread sets it while other threads read it in chooseFolder.
  std::atomic<bool> loopEnded_{false};
};

}  // namespace

Status run(const Options& options, const Hooks& hooks) {
  if (!hooks.startup || !hooks.shutdown || !hooks.registry)
    return fail("the shell needs start-up and shutdown hooks and an operation registry");
  // Done before the start-up hook, which may need GTK to show a fatal error. Unlike gtk_init, this
  // returns on failure instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto window = std::make_shared<Window>(options, hooks);
  // Runs before open, which asks for the storage directory; events emitted meanwhile wait in the
  // queue until the page commits.
  hooks.startup(*window);
  if (auto s = window->open(); !s) return s;
  gtk_main();
  // The window is hidden first, so a slow shutdown hook is not seen as a frozen window. It is torn
  // down only after the hook, which may still use the Shell.
  window->loopEnded();
  hooks.shutdown();
  window->close();
  return ok();
}

}  // namespace mavol::shell
