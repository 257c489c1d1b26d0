// For the platform layer's other GTK parts only (tray and menus, the clipboard, accelerators,
// script dialogs): the native objects behind the shell's windows and views. Main thread; null
// when the window or view is gone or is not the GTK shell's.
#pragma once

#include "os/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmorin::os {

GtkWidget* native_window(Window& window);
WebKitWebView* native_webview(WebView& view);

}  // namespace velmorin::os
