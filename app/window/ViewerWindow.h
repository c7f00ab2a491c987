// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

// A window that shows a TIFF pyramid, zoomable level by level. It opens
// and reads the file on threads of its own, so the event loop never waits
// on the file.

#include "app/window/view_frame.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

// Opens a viewer window on the file; it deletes itself when closed. The
// viewer windows of a program share one cache of decoded tiles, of
// `cache_bytes` (fixed by the first window).
void open_viewer_window(const std::string &path);
void open_viewer_window(const std::string &path, std::uint64_t cache_bytes);

class ViewerWindow : public Fl_Double_Window {
public:
  ViewerWindow(const std::string &path, std::uint64_t cache_bytes);
  ~ViewerWindow() override;

  // The view (a widget of the window's own); the status line below it.
  Fl_Widget *Canvas_View;
  Fl_Box *Box_Status;

  // What a test or a benchmark sees.
  const std::string &path() const { return path_; }
  // The file is open (or could not be: then error() says why).
  bool opened() const { return image_ != nullptr; }
  const std::string &error() const { return error_; }
  const std::string &status() const { return status_; }
  // The status line is yet to be drawn as status() says.
  bool status_waiting() const { return status_waiting_; }
  const Viewport &view() const { return view_; }
  // The frame drawn last; empty before the first.
  const Frame &frame() const { return frame_; }
  const ViewImage *image() const { return image_.get(); }
  TileCache &cache() const { return *cache_; }
  // The event loop's time spent making and drawing frames: the last one's,
  // and all of them so far, and how many.
  std::chrono::nanoseconds draw_time() const { return draw_time_; }
  std::chrono::nanoseconds all_draw_time() const { return all_draw_time_; }
  std::uint64_t frames_drawn() const { return frames_drawn_; }

  void set_view(const Viewport &view);
  // The view the keys 0 and 1 give.
  void fit();
  void one_to_one();

  // For the canvas.
  void draw_view();
  void pointer_at(int x, int y, bool inside);

  // Called on the event loop by the reader threads' wake-ups.
  static void cb_Opened(void *id);
  static void cb_Tiles(void *id);
  static void cb_Redraw(void *id);
  static void cb_Status(void *id);
  static void cb_Window(Fl_Widget *, void *v);

private:
  void opened_i();
  void tiles_i();
  void show_status();

  std::string path_;
  std::uint32_t id_;
  std::shared_ptr<TileCache> cache_;
  struct Opening;
  std::shared_ptr<Opening> opening_;
  std::shared_ptr<const ViewImage> image_;
  std::unique_ptr<TileLoader> loader_;
  // Set while a wake-up for arrived tiles is on its way.
  std::shared_ptr<std::atomic<bool>> wake_flag_;
  std::string error_;
  Viewport view_;
  bool fitted_ = false;
  Frame frame_;
  std::chrono::nanoseconds draw_time_{0}, all_draw_time_{0};
  std::uint64_t frames_drawn_ = 0;
  std::chrono::steady_clock::time_point drawn_at_{};
  bool redraw_waiting_ = false, status_waiting_ = false;
  std::string status_, shown_status_;
  // Failures named so far, and the one the status line names.
  std::set<std::string> named_;
  std::string failure_;
  std::size_t more_failures_ = 0;
  int pointer_x_ = 0, pointer_y_ = 0;
  bool pointer_in_ = false;
};
