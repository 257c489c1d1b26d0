// The CLIPBOARD selection through GTK, on GTK's main thread.

#include <gtk/gtk.h>

#include <atomic>

#include "os/clipboard_gtk.hpp"

namespace velmorin::os {

namespace {

// GTK's callbacks receive a bare GObject, so the clipboard is taken in the name of owner_, whose
// kSelf data points at this object. The text is handed out from text_ when an application asks for
// it.
class GtkTextClipboard final : public Clipboard {
 public:
  explicit GtkTextClipboard(GtkClipboard* clipboard)
      : clipboard_(clipboard), owner_(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    targets_ = gtk_target_table_new_from_list(list, &n_targets_);
    gtk_target_list_unref(list);
    g_object_set_data(owner_, kSelf, this);
    changed_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(on_owner_change), this);
  }

  ~GtkTextClipboard() override {
    // Disconnected first, so no later owner-change signal reaches a destroyed object.
    g_signal_handler_disconnect(clipboard_, changed_);
    if (owned()) gtk_clipboard_clear(clipboard_);
    // From here a callback still carrying owner_ finds null and returns without touching this
    // object.
    g_object_set_data(owner_, kSelf, nullptr);
    gtk_target_table_free(targets_, n_targets_);
    g_object_unref(owner_);
  }

  void read_text(UniqueFunction<void(std::optional<std::string>)> done) override {
    // GTK passes only a pointer through, so the callback moves to the heap and on_text frees it
    // after running it.
    auto* carried = new UniqueFunction<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(clipboard_, on_text, carried);
  }

  Result<void> write_text(const std::string& text) override {
    // Replacing our own contents clears them first; that is no taking by another application.
    replacing_ = true;
    bool taken = gtk_clipboard_set_with_owner(clipboard_, targets_, static_cast<guint>(n_targets_),
                                              on_get, on_clear, owner_) != 0;
    replacing_ = false;
    if (!taken) return Error("the clipboard could not be taken");
    // Stored only once the clipboard is taken, so a failed write leaves the previous text in
    // place.
    text_ = text;
    owns_ = true;
    // Giving no list of formats lets a clipboard manager store all those offered.
    gtk_clipboard_set_can_store(clipboard_, nullptr, 0);
    return ok();
  }

  std::uint64_t taken_elsewhere() const override { return taken_.load(); }

  void store() override {
    if (owned()) gtk_clipboard_store(clipboard_);
  }

 private:
  // Both must hold: owns_ is false before the first write, and GTK's owner tells whether the
  // clipboard has passed on since. This keeps store() and the destructor off contents that are not
  // ours.
  bool owned() const { return owns_ && gtk_clipboard_get_owner(clipboard_) == owner_; }

  static void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<UniqueFunction<void(std::optional<std::string>)>> done(
        static_cast<UniqueFunction<void(std::optional<std::string>)>*>(data));
    // Built in place: g++ 12 under ASan sees a temporary optional<string> as maybe
    // uninitialised.
    std::optional<std::string> got;
    // Empty text counts as none, so it reaches the callback as an empty optional.
    if (text && *text) got.emplace(text);
    (*done)(std::move(got));
  }

  static void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
    auto* self = static_cast<GtkTextClipboard*>(g_object_get_data(G_OBJECT(owner), kSelf));
    if (self) gtk_selection_data_set_text(data, self->text_.c_str(), static_cast<gint>(self->text_.size()));
  }

  static void on_clear(GtkClipboard*, gpointer owner) {
    auto* self = static_cast<GtkTextClipboard*>(g_object_get_data(G_OBJECT(owner), kSelf));
    if (!self || self->replacing_) return;
    self->owns_ = false;
    ++self->taken_;
  }

  // Signalled for our own taking as well; the owner comparison leaves that out.
  static void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkTextClipboard*>(data);
    if (gtk_clipboard_get_owner(clipboard) != self->owner_) ++self->taken_;
  }

  static constexpr const char* kSelf = "velmorin-clipboard";

  GtkClipboard* clipboard_;
  GObject* owner_;
  GtkTargetEntry* targets_ = nullptr;
  gint n_targets_ = 0;
  gulong changed_ = 0;
  std::string text_;
  bool replacing_ = false;
  bool owns_ = false;
  // Atomic because it is read from other threads; the other fields belong to the main thread.
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace

Result<std::shared_ptr<Clipboard>> create_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error("there is no display");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return Error("the display has no clipboard");
  return std::shared_ptr<Clipboard>(std::make_shared<GtkTextClipboard>(clipboard));
}

}  // namespace velmorin::os
