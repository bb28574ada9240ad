#include "app/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/linux/headless.h"
#include "app/linux/single_instance.h"
#include "app/local_server.h"
#include "common/log.h"

namespace velmora::app::gtk {

namespace {

// Guards loadedHook (test-only).
std::mutex loadedHookMu;
std::function<void(void*, void*)> loadedHook;

// Guards gtkLoopEnded: set on the GTK thread once gtk_main has returned.
std::mutex gtkLoopMu;
bool gtkLoopEnded = false;

bool gtkLoopHasEnded() {
  std::lock_guard lock(gtkLoopMu);
  return gtkLoopEnded;
}

// Runs `work` on the GTK thread, later (in the order of the calls). Always
// queued, never run by the caller: once the loop has ended nothing owns the
// main context, and running there would call GTK and WebKit from a thread
// that is not theirs. Work that comes after the loop has ended, or that the
// loop did not reach before it ended, is dropped.
void onGtkThread(std::function<void()> work) {
  std::lock_guard lock(gtkLoopMu);
  if (gtkLoopEnded) return;
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Only the GTK thread dispatches; it sets the flag itself.
        if (gtkLoopHasEnded()) return G_SOURCE_REMOVE;
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
          (*fn)();
        } catch (...) {
          log::Line("window: a step on the GTK thread failed");
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- the scheme -------------------------------------------------------------

struct SchemeState {
  api::RequestHandler handler;
};

// Reads at most kMaxBodyBytes + 1 bytes, so that the handler sees a body over
// the limit as such.
void readBody(WebKitURISchemeRequest* request, api::Request& out) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return;
  std::string body;
  char buffer[65536];
  while (body.size() <= api::kMaxBodyBytes) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  if (body.size() > api::kMaxBodyBytes) {
    out.bodyTooLarge = true;
    body.resize(api::kMaxBodyBytes);
  }
  out.body = std::move(body);
}

void finishRequest(WebKitURISchemeRequest* request, const api::Reply& reply) {
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string contentType = "text/plain; charset=utf-8";
  for (const auto& [name, value] : reply.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  api::Request in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method != nullptr ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  in.path = path != nullptr && path[0] != '\0' ? path : "/";
  readBody(request, in);
  g_object_ref(request);
  // Each request on a worker of its own; the answer is finished on the GTK thread.
  std::thread([request, handler = state->handler, in = std::move(in)] {
    api::Reply reply;
    try {
      reply = handler(in);
    } catch (...) {
      reply.status = 500;
      reply.body = "internal error\n";
    }
    onGtkThread([request, reply = std::move(reply)] {
      finishRequest(request, reply);
      g_object_unref(request);
    });
  }).detach();
}

// Only the program's own page: any navigation elsewhere is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(target);
  const std::string own = std::string(kScheme) + "://app/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      std::strncmp(uri, own.c_str(), own.size()) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    log::Printf("window: navigation refused: {}", uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::function<void(void*, void*)> hook;
  {
    std::lock_guard lock(loadedHookMu);
    hook = loadedHook;
  }
  if (hook) hook(window, view);
}

// ---- the tray ---------------------------------------------------------------

// The largest PNG image of an ICO file, or "".
std::string largestIcoImage(std::string_view ico) {
  if (ico.size() < 6) return "";
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const unsigned count = u16(4);
  std::string best;
  unsigned bestSize = 0;
  for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    const unsigned size = static_cast<unsigned char>(ico[entry]) == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
    const size_t length = u32(entry + 8), offset = u32(entry + 12);
    if (offset > ico.size() || length > ico.size() - offset || size <= bestSize) continue;
    best = std::string(ico.substr(offset, length));
    bestSize = size;
  }
  return best;
}

struct Tray {
  std::mutex mu;  // guards stopped; the GTK objects are used on the GTK thread only
  std::condition_variable changed;
  bool stopped = false;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(int)> onClick;
};

std::shared_ptr<TrayFacility> makeTray() {
  auto tray = std::make_shared<Tray>();
  auto facility = std::make_shared<TrayFacility>();
  facility->run = [tray](std::function<void()> onReady, std::function<void(int)> onClick) {
    onGtkThread([tray, onClick] {
      tray->onClick = onClick;
      tray->menu = gtk_menu_new();
      tray->indicator = app_indicator_new("velmora", "network-workgroup",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
    onReady();
    std::unique_lock lock(tray->mu);
    tray->changed.wait(lock, [&] { return tray->stopped; });
  };
  facility->setTooltip = [tray](const std::string& tooltip) {
    onGtkThread([tray, tooltip] { app_indicator_set_title(tray->indicator, tooltip.c_str()); });
  };
  facility->setIcon = [tray](std::string_view ico) {
    const std::string png = largestIcoImage(ico);
    Result<std::string> folder = linux_shell::RuntimeFolder();
    if (png.empty() || !folder) return;
    const std::string path = *folder + "/tray-icon.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << png;
    onGtkThread([tray, path] { app_indicator_set_icon_full(tray->indicator, path.c_str(), "Velmora"); });
  };
  facility->addItem = [tray](int id, const std::string& title, const std::string& tooltip) {
    onGtkThread([tray, id, title, tooltip] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(item, tooltip.c_str());
      g_object_set_data(G_OBJECT(item), "velmora-id", GINT_TO_POINTER(id));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer data) {
                         auto* t = static_cast<Tray*>(data);
                         if (t->onClick) {
                           t->onClick(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(clicked), "velmora-id")));
                         }
                       }),
                       tray.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
      gtk_widget_show(item);
    });
  };
  facility->addSeparator = [tray] {
    onGtkThread([tray] {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), separator);
      gtk_widget_show(separator);
    });
  };
  facility->quit = [tray] {
    onGtkThread([tray] {
      if (tray->indicator != nullptr) {
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
      }
    });
    std::lock_guard lock(tray->mu);
    tray->stopped = true;
    tray->changed.notify_all();
  };
  return facility;
}

// ---- the open-file dialog ------------------------------------------------------

Result<std::string> openFile(GtkWindow* parent, const api::OpenFileDialog& settings) {
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> chosen = answer->get_future();
  onGtkThread([parent, settings, answer] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        settings.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Отмена",
        GTK_RESPONSE_CANCEL, "_Открыть", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, settings.filterName.c_str());
    gtk_file_filter_add_pattern(filter, settings.filterPattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    gtk_widget_destroy(dialog);
    answer->set_value(path);
  });
  return chosen.get();
}

}  // namespace

bool DisplayAvailable() {
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

Status Run(const WindowOptions& options) {
  linux_shell::BlockQuitSignals();
  Result<std::unique_ptr<linux_shell::SingleInstance>> instance =
      linux_shell::SingleInstance::Acquire(options.singleInstanceId, [&options] {
        if (options.onSecondLaunch) options.onSecondLaunch();
      });
  if (!instance) return Fail(instance.error());
  if (!*instance) return Ok();  // the running instance shows its window

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.minWidth;
  limits.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (options.hideOnClose) {
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  } else {
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                       gtk_main_quit();
                       return TRUE;
                     }),
                     nullptr);
  }

  WebKitWebContext* web = webkit_web_context_get_default();
  auto scheme = std::make_unique<SchemeState>();
  scheme->handler = options.middleware(PageFiles(""));
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), onSchemeRequest,
                                         scheme.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());

  GtkWidget* view = webkit_web_view_new_with_context(web);
  const GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0,
                           options.background.b / 255.0, options.background.a / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), window);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  std::stop_source done;
  auto context = std::make_shared<WindowContext>();
  context->done = done.get_token();
  context->show = [window] {
    onGtkThread([window] {
      gtk_window_deiconify(GTK_WINDOW(window));
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
    });
  };
  context->quit = [] { onGtkThread([] { gtk_main_quit(); }); };
  context->openFile = [window](const api::OpenFileDialog& settings) {
    return openFile(GTK_WINDOW(window), settings);
  };
  context->tray = makeTray();
  linux_shell::QuitSignalWaiter signals([&options, context] {
    if (options.onQuitSignal) options.onQuitSignal();
    context->quit();
  });

  // The start-up runs off the GTK thread, so the window paints meanwhile; the
  // page loads only once it has returned and the hooks are in place.
  std::thread starting([&options, context, view] {
    options.startup(context);
    onGtkThread([view] { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartPage.data()); });
  });
  gtk_main();
  {
    // From here on GTK and WebKit are left alone: the start-up's page load,
    // the answers of requests still running and the tray's steps are dropped.
    std::lock_guard lock(gtkLoopMu);
    gtkLoopEnded = true;
  }
  starting.join();
  done.request_stop();
  options.shutdown(context);
  gtk_widget_destroy(window);
  return Ok();
}

namespace detail {

void SetPageLoadedHookForTest(std::function<void(void* window, void* webView)> hook) {
  std::lock_guard lock(loadedHookMu);
  loadedHook = std::move(hook);
}

}  // namespace detail

}  // namespace velmora::app::gtk
