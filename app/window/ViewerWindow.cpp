// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/ViewerWindow.h"

#include "util/start_thread.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace {

// The status line lies under the 800 by 600 canvas.
constexpr int status_height = 20;
// Tiles arriving are drawn at most this often, so that a stream of them
// leaves the event loop time for the user.
constexpr std::chrono::milliseconds redraw_gap{25};
// A frame still missing tiles is drawn again this often.
constexpr std::chrono::milliseconds unfinished_redraw{200};
// One wheel notch zooms by 1.25 raised to -dy: a dy of -1 gives 1.25, and a dy of 1 gives 0.8.
constexpr double wheel_step = 1.25;
// The + and - keys zoom by 2 and by 0.5.
constexpr double key_step = 2;
// Of the view's side, an arrow key's move.
constexpr double arrow_share = 0.125;

// The windows open, by id: the reader threads' wake-ups name a window by
// its id, and one closed meanwhile is not there.
std::map<std::uint32_t, ViewerWindow *> &open_windows() {
  static std::map<std::uint32_t, ViewerWindow *> windows;
  return windows;
}
// Ids count up from 1, so a window made later does not take the id of one already closed.
std::uint32_t next_id = 1;

ViewerWindow *window_of(void *id) {
  // The id travels as FLTK's void * user data and is turned back into a number here.
  const auto found =
      open_windows().find(std::uint32_t(reinterpret_cast<std::uintptr_t>(id)));
  return found == open_windows().end() ? nullptr : found->second;
}

void *id_message(std::uint32_t id) {
  return reinterpret_cast<void *>(std::uintptr_t(id));
}

// One cache for every viewer window of the program.
std::shared_ptr<TileCache> shared_cache(std::uint64_t bytes) {
  // A weak_ptr is used, so the cache goes when the last window holding it closes. The bytes only
  // size a cache that is made new, and never less than least_cache_bytes.
  static std::weak_ptr<TileCache> cache;
  std::shared_ptr<TileCache> kept = cache.lock();
  if (!kept) {
    kept = std::make_shared<TileCache>(std::max(bytes, least_cache_bytes));
    cache = kept;
  }
  return kept;
}

// Threads may wake the event loop only once FLTK's lock is set up.
void allow_wake_ups() {
  // done makes this run once: every window after the first skips it.
  static bool done = false;
  if (!done) {
    Fl::lock();
    done = true;
  }
}

unsigned reader_threads() {
  // hardware_concurrency may give 0, which the clamp raises to 1. The count is capped at 4.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

} // namespace

// The view itself: draws the frame and turns the mouse and keys into
// views.
class ViewerCanvas : public Fl_Widget {
public:
  ViewerCanvas(ViewerWindow &window, int x, int y, int w, int h)
      : Fl_Widget(x, y, w, h), window_(window) {}

  void draw() override { window_.draw_view(); }
  int handle(int event) override;

private:
  bool key(int key);

  ViewerWindow &window_;
  int drag_x_ = 0, drag_y_ = 0;
};

// The pointer position is taken relative to the canvas's own corner.
int ViewerCanvas::handle(int event) {
  const int ex = Fl::event_x() - x(), ey = Fl::event_y() - y();
  switch (event) {
  case FL_ENTER:
  case FL_MOVE:
    window_.pointer_at(ex, ey, true);
    return 1;
  case FL_LEAVE:
    window_.pointer_at(ex, ey, false);
    return 1;
  case FL_FOCUS:
  case FL_UNFOCUS:
    return 1;
  case FL_PUSH:
    // Taking the focus on a click sends the keys to the canvas.
    take_focus();
    drag_x_ = ex;
    drag_y_ = ey;
    return 1;
  case FL_DRAG:
    if (window_.image())
      window_.set_view(panned(window_.view(), ex - drag_x_, ey - drag_y_));
    drag_x_ = ex;
    drag_y_ = ey;
    window_.pointer_at(ex, ey, true);
    return 1;
  case FL_RELEASE:
    return 1;
  case FL_MOUSEWHEEL:
    // Only the vertical wheel is used, and it zooms about the pointer's position.
    if (window_.image() && Fl::event_dy())
      window_.set_view(zoomed_about(*window_.image(), window_.view(),
                                    std::pow(wheel_step, -Fl::event_dy()), ex,
                                    ey));
    return 1;
  case FL_KEYBOARD:
  case FL_SHORTCUT:
    // Returning 0 for a key that is not used leaves it to the other widgets and shortcuts.
    return key(Fl::event_key()) ? 1 : 0;
  default:
    return Fl_Widget::handle(event);
  }
}

bool ViewerCanvas::key(int key) {
  if (!window_.image())
    return false;
  const Viewport &v = window_.view();
  const char *text = Fl::event_text();
  // A character counts only when the event text is exactly one character long. '=' also zooms in,
  // so + works without Shift.
  const char typed = text && text[0] && !text[1] ? text[0] : 0;
  const double cx = v.width / 2.0, cy = v.height / 2.0;
  // An arrow press moves an eighth of the view: 100 pixels across an 800-pixel-wide view.
  const double step_x = v.width * arrow_share, step_y = v.height * arrow_share;
  if (typed == '+' || typed == '=' || key == FL_KP + '+')
    window_.set_view(zoomed_about(*window_.image(), v, key_step, cx, cy));
  else if (typed == '-' || key == FL_KP + '-')
    window_.set_view(zoomed_about(*window_.image(), v, 1 / key_step, cx, cy));
  else if (typed == '0' || key == FL_KP + '0')
    window_.fit();
  else if (typed == '1' || key == FL_KP + '1')
    window_.one_to_one();
  else if (key == FL_Left)
    window_.set_view(panned(v, step_x, 0));
  else if (key == FL_Right)
    window_.set_view(panned(v, -step_x, 0));
  else if (key == FL_Up)
    window_.set_view(panned(v, 0, step_y));
  else if (key == FL_Down)
    window_.set_view(panned(v, 0, -step_y));
  else
    return false;
  return true;
}

// Where the opening thread leaves the file it opened.
struct ViewerWindow::Opening {
  // The mutex is needed because the opener thread writes result while the event loop reads it.
  std::mutex mutex;
  std::optional<ViewOpening> result;
};

void open_viewer_window(const std::string &path) {
  open_viewer_window(path, default_cache_bytes);
}

void open_viewer_window(const std::string &path, std::uint64_t cache_bytes) {
  // The window is made without an owner: cb_Window deletes it when it is closed.
  auto *window = new ViewerWindow(path, cache_bytes);
  window->show();
}

ViewerWindow::ViewerWindow(const std::string &path, std::uint64_t cache_bytes)
    : Fl_Double_Window(800, 600 + status_height), path_(path), id_(next_id++),
      cache_(shared_cache(cache_bytes)),
      opening_(std::make_shared<Opening>()) {
  allow_wake_ups();
  copy_label((file_name_of(path) + " - QUELDOR view").c_str());
  begin();
  Canvas_View = new ViewerCanvas(*this, 0, 0, 800, 600);
  Box_Status = new Fl_Box(0, 600, 800, status_height);
  end();
  Box_Status->box(FL_FLAT_BOX);
  Box_Status->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
  Box_Status->labelsize(12);
  resizable(Canvas_View);
  size_range(200, 150);
  callback(cb_Window, this);
  // The window is registered before its thread starts, so the thread's wake-up finds it.
  open_windows()[id_] = this;
  status_ = "opening " + path + " ...";
  Box_Status->label(status_.c_str());

  const auto opening = opening_;
  const std::uint32_t id = id_;
  const std::uint64_t bytes = cache_->bound();
  std::thread opener;
  // The thread holds the shared Opening and the id, not this, so a window closed while its file
  // opens is never touched. The shared result stays alive until the thread is done.
  if (auto failure = start_thread(opener, [opening, path, bytes, id] {
        ViewOpening result = open_view_image(path, bytes);
        {
          const std::lock_guard<std::mutex> lock(opening->mutex);
          opening->result = std::move(result);
        }
        // A full queue of wake-ups refuses one; it empties as the event
        // loop runs.
        while (Fl::awake(cb_Opened, id_message(id)) != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      })) {
    // When the thread cannot start, the window stays open without an image and shows the failure.
    error_ = path + ": cannot be opened: " + *failure;
    status_ = error_;
    Box_Status->label(status_.c_str());
    return;
  }
  opener.detach();
}

// Taking the id out makes later wake-ups and timeouts for this window find nothing.
ViewerWindow::~ViewerWindow() { open_windows().erase(id_); }

void ViewerWindow::cb_Window(Fl_Widget *, void *v) {
  auto *window = static_cast<ViewerWindow *>(v);
  window->hide();
  // delete_widget puts off the deletion until FLTK is done with the window.
  Fl::delete_widget(window);
}

void ViewerWindow::cb_Opened(void *id) {
  if (ViewerWindow *window = window_of(id))
    window->opened_i();
}

void ViewerWindow::cb_Tiles(void *id) {
  if (ViewerWindow *window = window_of(id))
    window->tiles_i();
}

void ViewerWindow::cb_Redraw(void *id) {
  if (ViewerWindow *window = window_of(id)) {
    window->redraw_waiting_ = false;
    window->Canvas_View->redraw();
  }
}

void ViewerWindow::opened_i() {
  std::optional<ViewOpening> result;
  {
    const std::lock_guard<std::mutex> lock(opening_->mutex);
    // swap takes the result and leaves it empty, so a second call returns at the check below.
    result.swap(opening_->result);
  }
  if (!result)
    return;
  if (!result->image) {
    error_ = result->error;
    show_status();
    Canvas_View->redraw();
    return;
  }
  result->image->id = id_;
  image_ = std::make_shared<const ViewImage>(std::move(*result->image));
  // Many tiles arrive at once: one wake-up waits at a time.
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t id = id_;
  loader_ = std::make_unique<TileLoader>(
      image_, cache_,
      [waiting, id] {
        // Only the first tile since the last wake-up was handled sends a wake-up. If Fl::awake
        // refuses it, the flag is cleared so that the next tile tries again.
        if (!waiting->exchange(true) && Fl::awake(cb_Tiles, id_message(id)) != 0)
          waiting->store(false);
      },
      reader_threads());
  wake_flag_ = waiting;
  if (loader_->problem())
    error_ = path_ + ": cannot be read: " + *loader_->problem();
  // The first view fits the whole image in the canvas.
  fit();
}

void ViewerWindow::tiles_i() {
  // The flag is cleared first, so tiles that arrive while this runs send a new wake-up.
  if (wake_flag_)
    wake_flag_->store(false);
  if (!loader_)
    return;
  // named_ lets each failure text count once. The first is shown, and the others only add to the
  // count.
  for (std::string &failure : loader_->take_failures())
    if (named_.insert(failure).second) {
      if (failure_.empty())
        failure_ = std::move(failure);
      else
        ++more_failures_;
    }
  if (redraw_waiting_)
    return;
  const auto since = std::chrono::steady_clock::now() - drawn_at_;
  if (since >= redraw_gap) {
    Canvas_View->redraw();
    return;
  }
  redraw_waiting_ = true;
  // The redraw waits for the rest of the gap: drawn 10 ms ago, it waits 15 ms.
  Fl::add_timeout(std::chrono::duration<double>(redraw_gap - since).count(),
                  cb_Redraw, id_message(id_));
}

void ViewerWindow::set_view(const Viewport &view) {
  view_ = view;
  // The view always takes the canvas's size, whatever size it was given.
  view_.width = Canvas_View->w();
  view_.height = Canvas_View->h();
  // The middle of the view stays on the image, so it cannot be lost.
  if (image_) {
    view_.cx = std::clamp(view_.cx, 0.0, double(image_->levels[0].width));
    view_.cy = std::clamp(view_.cy, 0.0, double(image_->levels[0].height));
  }
  Canvas_View->redraw();
}

void ViewerWindow::fit() {
  if (!image_)
    return;
  set_view(fitted(*image_, Canvas_View->w(), Canvas_View->h()));
}

void ViewerWindow::one_to_one() {
  if (!image_)
    return;
  Viewport v = view_;
  // Only the zoom changes, so the middle of the view stays where it was.
  v.zoom = 1;
  set_view(v);
}

void ViewerWindow::pointer_at(int x, int y, bool inside) {
  pointer_x_ = x;
  pointer_y_ = y;
  pointer_in_ = inside;
  show_status();
}

void ViewerWindow::draw_view() {
  const Fl_Widget &c = *Canvas_View;
  if (!image_) {
    fl_color(fl_rgb_color(40, 40, 40));
    fl_rectf(c.x(), c.y(), c.w(), c.h());
    fl_color(FL_WHITE);
    fl_font(FL_HELVETICA, 14);
    fl_draw(error_.empty() ? "opening ..." : error_.c_str(), c.x() + 10,
            c.y() + 10, c.w() - 20, c.h() - 20, FL_ALIGN_CENTER | FL_ALIGN_WRAP);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  view_.width = c.w();
  view_.height = c.h();
  // The last frame is handed back to compose, which returns the new one.
  frame_ = compose(*image_, *cache_, view_, std::move(frame_));
  // The loader is asked for the tiles the frame needs.
  loader_->want(frame_.wanted);
  // The frame holds 3 bytes per pixel, as RGB.
  fl_draw_image(frame_.rgb.data(), c.x(), c.y(), frame_.width, frame_.height, 3);
  show_status();
  drawn_at_ = std::chrono::steady_clock::now();
  draw_time_ = drawn_at_ - start;
  // A wake-up the full queue refused would leave the frame waiting for
  // tiles already there: while it is not complete, it is drawn again now
  // and then.
  if (!frame_.complete && frame_.problem.empty() && !redraw_waiting_) {
    redraw_waiting_ = true;
    Fl::add_timeout(std::chrono::duration<double>(unfinished_redraw).count(),
                    cb_Redraw, id_message(id_));
  }
  // A running total of draw time and a count of frames drawn.
  all_draw_time_ += draw_time_;
  ++frames_drawn_;
}

void ViewerWindow::show_status() {
  if (!image_) {
    status_ = error_.empty() ? "opening " + path_ + " ..." : error_;
  } else {
    status_ = status_text(*image_, *cache_, view_, frame_, pointer_x_,
                          pointer_y_, pointer_in_);
    const std::string *parts[] = {&frame_.problem, &image_->note, &error_};
    for (const std::string *part : parts)
      if (!part->empty())
        status_ += "; " + *part;
    if (!failure_.empty()) {
      status_ += "; " + failure_;
      if (more_failures_)
        status_ += " (and " + std::to_string(more_failures_) +
                   " more tiles cannot be read)";
    }
  }
  // Nothing is done when the box already points at status_'s text and that text has not changed.
  if (Box_Status->label() == status_.c_str() && status_ == shown_status_)
    return;
  shown_status_ = status_;
  Box_Status->label(status_.c_str());
  // A widget damaged while the window draws is left off the screen: the
  // status line is redrawn after.
  if (!status_waiting_) {
    status_waiting_ = true;
    // A timeout of 0 runs once the draw now under way is over, and status_waiting_ stops more than
    // one from waiting at a time.
    Fl::add_timeout(0, cb_Status, id_message(id_));
  }
}

void ViewerWindow::cb_Status(void *id) {
  if (ViewerWindow *window = window_of(id)) {
    window->status_waiting_ = false;
    window->Box_Status->redraw();
  }
}
