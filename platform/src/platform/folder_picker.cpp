#include "platform/folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace corvane::platform::shell {
namespace {

struct PickerState {
  GtkFileChooserNative* dialog = nullptr;
  FolderPickerDone done;
};

// The first visible top-level window of the application, as the dialog's parent.
GtkWindow* visible_parent() {
  GtkWindow* parent = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && parent == nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) parent = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return parent;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickerState> state(static_cast<PickerState*>(data));
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = uris; item != nullptr; item = item->next) chosen.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(uris, g_free);
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(state->dialog);
  state->done(std::move(chosen));
}

}  // namespace

void pick_folders(const AppHandle& app, FolderPickerRequest request, FolderPickerDone done) {
  auto shared_done = std::make_shared<FolderPickerDone>(std::move(done));
  Status posted = app.run_on_main_thread([request = std::move(request), shared_done] {
    auto* state = new PickerState{nullptr, std::move(*shared_done)};
    state->dialog = gtk_file_chooser_native_new(request.title.c_str(), visible_parent(),
                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(state->dialog), request.multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(state->dialog), TRUE);
    g_signal_connect(state->dialog, "response", G_CALLBACK(on_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->dialog));
  });
  if (!posted && *shared_done) (*shared_done)(std::move(posted).error());
}

}  // namespace corvane::platform::shell
