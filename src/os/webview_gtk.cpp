// The shell's web views on WebKitGTK 4.1: local pages of the own origin with the transport and
// the page bridge, site views in a context of their own, their navigation rules and new windows,
// their script dialogs, and the stacking of several views in one window.
#include "os/shell_impl_gtk.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "assets/asset_table.hpp"
#include "base/log.hpp"
#include "os/browser.hpp"

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os::gtk {

namespace {

constexpr std::string_view kHandlerName = "velmorin";
constexpr const char* kOwnPrefix = "velmorin://localhost/";
// WebKit slows a hidden page's timers after a few seconds; the main page polls while hidden.
constexpr const char* kHiddenThrottling = "HiddenPageDOMTimerThrottling";

// Page console lines meant for the log: WebKitGTK has no console signal, so they come back
// through the message handler.
constexpr const char* kConsoleHook = R"JS((() => {
  const post = (level, args) => {
    try {
      const text = args.map((a) => {
        if (typeof a === 'string') return a;
        if (a instanceof Error) return String(a.message || a);
        try { return JSON.stringify(a); } catch (_) { return String(a); }
      }).join(' ');
      window.webkit.messageHandlers.velmorin.postMessage(JSON.stringify({ console: level, text }));
    } catch (_) {}
  };
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => { post(level, args); original(...args); };
  }
})();)JS";

bool is_own(std::string_view uri) {
  return uri.substr(0, std::strlen(kOwnPrefix)) == kOwnPrefix || uri == kOwnOrigin;
}

std::string local_url(const std::string& url) {
  // A whole address (a scheme before any slash) stays as it is.
  if (auto colon = url.find(':'); colon != std::string::npos && colon < url.find('/')) return url;
  std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
  return std::string(kOwnOrigin) + path;
}

class GtkDialog final : public ScriptDialog {
 public:
  explicit GtkDialog(WebKitScriptDialog* d)
      : d_(webkit_script_dialog_ref(d)), message_(webkit_script_dialog_get_message(d)) {}
  ~GtkDialog() override { answer(false); }
  Kind kind() const override {
    switch (webkit_script_dialog_get_dialog_type(d_)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: return Kind::Alert;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: return Kind::Confirm;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: return Kind::Prompt;
      default: return Kind::BeforeUnload;
    }
  }
  const std::string& message() const override { return message_; }
  void answer(bool ok) override {
    if (!d_) return;
    auto type = webkit_script_dialog_get_dialog_type(d_);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(d_, ok);
    webkit_script_dialog_close(d_);
    webkit_script_dialog_unref(d_);
    d_ = nullptr;
  }

 private:
  WebKitScriptDialog* d_;
  std::string message_;
};

void disable_hidden_throttling(WebKitSettings* settings) {
  WebKitFeatureList* list = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(list); ++i) {
    WebKitFeature* f = webkit_feature_list_get(list, i);
    if (std::strcmp(webkit_feature_get_identifier(f), kHiddenThrottling) == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(list);
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, bool own_only) {
  const gchar* allow[] = {"velmorin://localhost/*", nullptr};
  WebKitUserScript* s = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_only ? allow : nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// "scheme://host:port" of an http or https address, the port always written; none otherwise.
std::optional<std::string> web_origin(const std::string& url) {
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  std::optional<std::string> origin;
  const std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
  const char* host = g_uri_get_host(u);
  if ((scheme == "http" || scheme == "https") && host && *host) {
    int port = g_uri_get_port(u);
    if (port < 0) port = scheme == "https" ? 443 : 80;
    origin = fmt::format("{}://{}:{}", scheme, host, port);
  }
  g_uri_unref(u);
  return origin;
}

// A scheme as the grammar allows it, for the log; anything else is not repeated.
std::string scheme_for_log(const std::string& scheme) {
  const bool plain = !scheme.empty() && scheme.size() <= 32 &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                              c == '.';
                     });
  return plain ? scheme : std::string("unreadable");
}

// A page can go on asking: the failure is written once, then counted.
void to_browser(const std::string& url) {
  if (auto opened = open_in_browser(url); !opened)
    log::warn_repeated(kTarget, "could not open a page in the browser: {}", opened.error().chain());
}

// A new window never opens: a page of the view's own web origin opens in the view, through its
// navigation rule again; another web address goes to the desktop's browser; any other is dropped.
void open_new_window(WebKitWebView* view, const std::optional<std::string>& home,
                     const NavigationRequest& req) {
  const auto origin = web_origin(req.url);
  if (!origin) {
    log::warn(kTarget, "dropped a new window for a {} address", scheme_for_log(req.scheme));
  } else if (home && *origin == *home) {
    webkit_web_view_load_uri(view, req.url.c_str());
  } else {
    to_browser(req.url);
  }
}

NavigationRequest describe(const char* uri) {
  NavigationRequest r;
  r.url = uri ? uri : "";
  if (GUri* u = g_uri_parse(r.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    r.scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
    r.host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
    r.path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
    g_uri_unref(u);
  } else if (auto colon = r.url.find(':'); colon != std::string::npos) {
    r.scheme = r.url.substr(0, colon);
  }
  if (r.path.empty()) r.path = "/";
  return r;
}

struct ClearJob {
  UniqueFunction<void(Result<void>)> done;
};

void cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  GError* error = nullptr;
  gboolean ok_ = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                          result, &error);
  Result<void> r = ok();
  if (!ok_) {
    r = Error(error ? error->message : "the website data could not be cleared");
    if (error) g_error_free(error);
  }
  if (job->done) job->done(std::move(r));
}

}  // namespace

bool GtkView::local_now() const { return kind_ == ViewKind::Local && is_own(committed_); }

GtkView::GtkView(GtkShell& shell, const std::string& window, const WebViewOptions& o)
    : WebView(shell), shell_(shell), label_(o.label), window_(window), kind_(o.kind),
      composited_(o.kind == ViewKind::Local), rule_(o.navigation), dialogs_(o.dialogs),
      bounds_(o.bounds) {
  ucm_ = webkit_user_content_manager_new();
  WebKitWebContext* context = nullptr;
  if (kind_ == ViewKind::Local) {
    context = shell.local_context();
    add_script(ucm_, std::string(assets::transport_script()), true);
    add_script(ucm_, kConsoleHook, true);
    for (const auto& s : shell.page_scripts()) add_script(ucm_, s, true);
    for (const auto& s : o.init_scripts) add_script(ucm_, s, true);
    g_signal_connect(ucm_, "script-message-received::velmorin", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kHandlerName.data());
  } else {
    std::string dir = o.data_dir.empty() ? shell.data_dir() + "/site" : o.data_dir;
    std::string cache = dir + "/cache";
    WebKitWebsiteDataManager* m = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    site_context_ = webkit_web_context_new_with_website_data_manager(m);
    g_object_unref(m);
    context = site_context_;
    home_origin_ = web_origin(o.url);
    for (const auto& s : o.init_scripts) add_script(ucm_, s, false);
  }
  // The local pages drawn alike share one web process: each of them alone would cost a process
  // of its own (tens of MB), for pages of one origin that are built and kept for the whole run.
  // A related view takes its context and process from its relative, keeping its own settings
  // and content manager.
  WebKitWebView* relative = kind_ == ViewKind::Local ? shell.local_peer(composited_) : nullptr;
  auto* widget = relative ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative,
                                         "user-content-manager", ucm_, nullptr)
                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", ucm_, nullptr);
  view_ = WEBKIT_WEB_VIEW(widget);
  g_object_ref_sink(view_);
  g_object_set_data(G_OBJECT(view_), "velmorin-view", this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // WebKitGTK 2.50 blends each repaint of a page drawn without GPU compositing over its last
  // frame: a see-through page (the bar) would thicken wherever it is painted again and show the
  // frames before through its translucent parts. So the local pages are composited, all of them:
  // a web process crashes when pages drawn both ways, or two pages drawn without compositing
  // beside a composited one anywhere in the program, share it. The site, alone in its process,
  // keeps no layers.
  webkit_settings_set_hardware_acceleration_policy(
      settings, composited_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (kind_ == ViewKind::Local) disable_hidden_throttling(settings);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (o.background) {
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0,
              o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_dialog), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
  gtk_widget_set_can_focus(GTK_WIDGET(view_), TRUE);
}

GtkView::~GtkView() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), "velmorin-view", nullptr);
    g_object_unref(view_);
  }
  if (ucm_) {
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_object_unref(ucm_);
  }
  if (site_context_) g_object_unref(site_context_);
}

void GtkView::start(const std::string& url) {
  webkit_web_view_load_uri(view_, kind_ == ViewKind::Local ? local_url(url).c_str() : url.c_str());
}

void GtkView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  bridge::From from{v->label_, v->window_, v->local_now()};
  std::string body = text ? text : "";
  g_free(text);
  v->shell_.router().on_message(from, body);
}

void GtkView::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  v->committed_ = uri ? uri : "";
  if (v->kind_ == ViewKind::Local) v->shell_.router().page_loaded(v->label_);
}

gboolean GtkView::on_policy(WebKitWebView* view, WebKitPolicyDecision* d,
                            WebKitPolicyDecisionType t, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return v->on_page_answer(d);
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest req = describe(webkit_uri_request_get_uri(request));
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    open_new_window(view, v->home_origin_, req);
    return TRUE;
  }
  auto decision = v->rule_ ? v->rule_(req) : NavigationDecision::Allow;
  if (decision != NavigationDecision::Allow) {
    webkit_policy_decision_ignore(d);
    if (decision == NavigationDecision::Browser) to_browser(req.url);
    return TRUE;
  }
  webkit_policy_decision_use(d);
  return TRUE;
}

gboolean GtkView::on_page_answer(WebKitPolicyDecision* d) {
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
  if (kind_ != ViewKind::Site || !rule_ ||
      !webkit_response_policy_decision_is_main_frame_main_resource(rd))
    return FALSE;
  NavigationRequest req =
      describe(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd)));
  req.page_answer = true;
  const auto decision = rule_(req);
  if (decision == NavigationDecision::Allow) return FALSE;  // shown, or saved as WebKit sees fit
  webkit_policy_decision_ignore(d);
  if (decision == NavigationDecision::Browser) to_browser(req.url);
  return TRUE;
}

gboolean GtkView::on_dialog(WebKitWebView*, WebKitScriptDialog* d, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->dialogs_) return FALSE;
  auto dialog = std::make_shared<GtkDialog>(d);
  return v->dialogs_(dialog) ? TRUE : FALSE;
}

gboolean GtkView::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (e->type == GDK_BUTTON_PRESS)
    if (GtkWin* w = v->shell_.native_window(v->window_))
      w->pressed(Press{e->button, e->x_root, e->y_root, e->time});
  return FALSE;
}

void GtkView::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                       : "was ended";
  log::warn(kTarget, "the web process of the page {} {}", static_cast<GtkView*>(self)->label_, why);
}

void GtkView::on_destroy(GtkWidget*, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->view_) return;
  g_signal_handlers_disconnect_by_data(v->view_, v);
  g_object_set_data(G_OBJECT(v->view_), "velmorin-view", nullptr);
  if (v->ucm_) g_signal_handlers_disconnect_by_data(v->ucm_, v);
  WebKitWebView* view = v->view_;
  v->view_ = nullptr;
  std::string label = v->label_;
  GtkShell& shell = v->shell_;
  auto keep = shell.webview(label);
  shell.view_destroyed(label);
  g_object_unref(view);
}

Result<std::string> GtkView::url_impl() const {
  return committed_;
}

Result<void> GtkView::navigate_impl(const std::string& url) {
  start(url);
  return ok();
}

Result<void> GtkView::reload_impl() {
  webkit_web_view_reload(view_);
  return ok();
}

Result<void> GtkView::evaluate_impl(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return ok();
}

void relayout(GtkWidget* box) {
  if (!box || !GTK_IS_BOX(box)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* it = children; it; it = it->next) {
    auto* child = GTK_WIDGET(it->data);
    bool last = it->next == nullptr;
    gtk_box_set_child_packing(GTK_BOX(box), child, last, TRUE, 0, GTK_PACK_START);
    int height = -1;
    if (auto* v = static_cast<GtkView*>(g_object_get_data(G_OBJECT(child), "velmorin-view")))
      if (!last && v->bounds()) height = static_cast<int>(std::lround(v->bounds()->height));
    gtk_widget_set_size_request(child, -1, height);
  }
  g_list_free(children);
}

Result<void> GtkView::set_bounds_impl(Bounds b) {
  bounds_ = b;
  relayout(gtk_widget_get_parent(GTK_WIDGET(view_)));
  return ok();
}

Result<void> GtkView::focus_impl() {
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok();
}

Result<void> GtkView::clear_site_data_impl(UniqueFunction<void(Result<void>)> done) {
  WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(view_);
  if (!m) return Error("the web view has no website data");
  auto* job = new ClearJob{std::move(done)};
  webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, cleared, job);
  return ok();
}

}  // namespace velmorin::os::gtk
