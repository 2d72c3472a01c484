// A window of the widget layer: its content, the stack of modal dialog
// layers drawn over it, the keyboard focus, the queue of pressed actions and
// the clipboard.
//
// The window does not know the platform. The shell of lib/desktop (on a
// real platform, or on the null one in the headless driver) feeds it input
// in pixels, calls frame() to lay out and draw, and then
// runPendingActions(). All of it runs on the main
// thread. A clipboard answers a copy from a thread of its own: the answer
// is posted to the window and runs on the main thread in
// runPendingActions(), so no frame waits for the clipboard.
//
// Input is queued as it arrives and handled at the start of the next frame,
// against that frame's layout. Only the uppermost layer takes presses; a
// press queues the button's action, which runs after the frame. Input that
// follows a press waits for the next frame, so that it meets what the
// action built.
//
// A newly shown dialog takes no input until it has been on screen for
// newDialogGuard, as browsers delay security prompts, so that a key or click
// meant for the layer beneath never acts on a dialog the user has not yet
// seen (a double Enter on a button that opens a dialog presses nothing in
// it). Two times decide it, and neither is the time of the frame that
// handles the input:
//   - when the dialog came on screen: the time framePresented() gives for
//     the first frame that drew it, once the display has taken that frame's
//     pixels. A frame that is slow to reach the display (a slow link, a busy
//     server) delays it; a drawn frame that was never presented starts
//     nothing.
//   - when each key or press arrived: the time its platform stamped it with
//     (platform.h says how each stamps). Input that arrived before the
//     dialog was on screen, or less than newDialogGuard after, is dropped
//     when a frame handles it, however late that is. Pointer movement is
//     never judged and carries no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets.h"

namespace ui {

// Whether a text is a secret: a clipboard marks a secret as one for
// clipboard managers and history tools, and never hands it to anything that
// outlives the program.
enum class Sensitivity { Plain, Secret };

// Whether a text reached the clipboard.
enum class CopyResult { Copied, Failed };

// A place to put plain text; each set replaces what it held.
class Clipboard {
 public:
  // Told how a copy ended: Copied when the text is on the clipboard, Failed
  // when it is not (then nothing of it is).
  using Done = std::function<void(CopyResult)>;
  // Told that another program has read a secret (which one, no platform
  // can vouch for).
  using Kept = std::function<void()>;

  virtual ~Clipboard() = default;
  // Starts a copy and returns at once, without waiting for whatever serves
  // the clipboard. Copies `text` before it returns and keeps no reference to
  // it. `done` is called at most once, from any thread (the clipboard's own
  // serving thread, as a rule), and never after the clipboard is destroyed;
  // a copy that a later one replaced before it began may never call it.
  //
  // For a secret, `kept` (which may be empty) is called after `done` heard
  // Copied, from the same thread, when a program reads the text while our
  // window has the input focus: a paste by the user comes from the program
  // that has the focus, so such a read is a clipboard manager's, a
  // compositor's cache or a snooper's. At most once per copy, and never
  // after the clipboard is destroyed.
  virtual void setContent(std::string_view text, Sensitivity sensitivity, Done done,
                          Kept kept) = 0;
  // A secret still ours leaves the clipboard now, bounded; a plain text
  // stays, and later copies work as before. The shell calls it while the
  // window is still there (shell.h says why). Any thread, one call at a
  // time. Nothing to do for a clipboard that nothing outlives.
  virtual void withdrawSecret() {}
};

// The time source of frames: monotonic, so the guard below ignores changes
// of the wall clock.
using Clock = std::chrono::steady_clock;

// How long a newly shown dialog must have been on screen before it takes
// input.
inline constexpr std::chrono::milliseconds newDialogGuard{250};

// Tab walks the focus (Shift+Tab backwards), Enter and Space press the
// focused button, Escape presses the uppermost dialog's dismiss button and
// does nothing on the window's own content.
enum class Key { Tab, Enter, Space, Escape };

// A modal dialog: a title row (bold; empty title leaves an empty row), the
// content, and one dismiss button centred at the bottom, which removes this
// dialog alone.
class Dialog {
 public:
  Dialog(std::uint64_t id, std::string title, std::unique_ptr<Widget> content,
         std::unique_ptr<Button> dismiss);

  [[nodiscard]] std::uint64_t id() const { return id_; }
  // Unique among widgets and layers (see newIdentity).
  [[nodiscard]] std::uint64_t identity() const { return identity_; }
  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] Widget& content() const { return *content_; }
  [[nodiscard]] Button& dismissButton() const { return *dismiss_; }
  // The box as placed by the last frame.
  [[nodiscard]] Rect box() const { return box_; }

  // The box's size in a window of `window` pixels: as large as the title,
  // content and dismiss button need with the margins, never larger than
  // the window.
  [[nodiscard]] Size boxSize(const Style& style, Size window) const;
  // Lays the box out centred in `window` (pixels), at boxSize().
  void arrange(const Style& style, Size window);
  void draw(DrawState& state) const;

  // Since when this dialog is on screen: the presentation of the first
  // frame that drew it; empty until one has been presented.
  [[nodiscard]] std::optional<Clock::time_point> shownSince() const { return shownSince_; }
  // A frame drew it.
  void noteDrawn() { drawn_ = true; }
  // The frames drawn so far are on screen since `at`: a drawn dialog is
  // shown from then, unless an earlier presentation showed it.
  void notePresented(Clock::time_point at) {
    if (drawn_ && !shownSince_) shownSince_ = at;
  }

 private:
  std::uint64_t id_;
  std::uint64_t identity_ = newIdentity();
  std::string title_;
  std::unique_ptr<Widget> content_;
  std::unique_ptr<Button> dismiss_;
  Rect box_;
  Rect titleArea_;
  bool drawn_ = false;
  std::optional<Clock::time_point> shownSince_;
};

class Window {
 public:
  explicit Window(std::string title);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Closes the mailbox: results that come later are dropped.
  ~Window();

  [[nodiscard]] const std::string& title() const { return title_; }
  // Unique among widgets and layers (see newIdentity).
  [[nodiscard]] std::uint64_t identity() const { return identity_; }

  void setContent(std::unique_ptr<Widget> content);
  [[nodiscard]] Widget* content() const { return content_.get(); }

  // The size asked for, in units. A lower bound: the window is never made
  // smaller than its content's minimum size.
  void resize(Size units) { requested_ = units; }
  [[nodiscard]] Size requestedSize() const { return requested_; }
  void centerOnScreen() { centred_ = true; }
  [[nodiscard]] bool centred() const { return centred_; }

  // The smallest window, in pixels: the content's minimum, and every open
  // dialog's box whole, each with the padding around it.
  [[nodiscard]] Size minimumSize(const Style& style) const;
  // The size to open at, in pixels: the requested size at the style's scale,
  // grown to minimumSize() where that is larger.
  [[nodiscard]] Size initialSize(const Style& style) const;

  // Pushes a modal dialog on top and puts the focus on its first button.
  // The window owns it until its dismiss button (or removeDialog) removes it.
  // Returns its id.
  std::uint64_t showDialog(std::string title, std::string dismissText, std::unique_ptr<Widget> content);
  void removeDialog(std::uint64_t id);
  // The open dialog with this id; null when there is none.
  [[nodiscard]] Dialog* dialog(std::uint64_t id) const;
  [[nodiscard]] const std::vector<std::unique_ptr<Dialog>>& dialogs() const { return dialogs_; }

  // The clipboard copy() uses; none before a platform attaches one. The
  // window does not own it.
  void attachClipboard(Clipboard* clipboard) { clipboard_ = clipboard; }
  // Copies `text` to the clipboard without waiting for it: returns false,
  // and never calls `done`, when there is no clipboard or the window has
  // begun to close. Otherwise `done` runs later on this thread, in
  // runPendingActions(), once the clipboard has said how the copy ended.
  //
  // An answer belongs to the layer that asked: the one uppermost when
  // copy() is called (the layer whose button's action copies). When that
  // layer has gone by the time the answer runs, `done` never runs, so an
  // answer never confirms a text other than the one its layer shows, over
  // a dialog that came later.
  //
  // The latest copy alone reports: a copy made while an earlier one is
  // still waiting for its result replaces it, and the earlier one's `done`
  // never runs. Nor does any once the window has begun to close or is
  // destroyed, whenever the clipboard answers: a clipboard that outlives the
  // window reaches only the mailbox below, which the window leaves closed.
  //
  // `kept` hears, on this thread, the clipboard's report that another
  // program read a secret copy (Clipboard::Kept), while the layer that
  // asked is open: it stays true of the text that layer shows even after a
  // later copy.
  bool copy(std::string_view text, Sensitivity sensitivity, std::function<void(CopyResult)> done,
            std::function<void()> kept = {});
  // A close drops the results still to come.
  void beginClose();
  [[nodiscard]] bool closing() const { return closing_; }

  // How a thread that posted work (a clipboard with a result) wakes the
  // platform's loop, which then calls runPendingActions(). Called on the
  // posting thread, never under a lock of the window's; must be safe from
  // any thread. Set before the clipboard is attached.
  void setWake(std::function<void()> wake);
  // Whether posted work waits for runPendingActions(): a platform that
  // sleeps draws a frame when it wakes to this.
  [[nodiscard]] bool workPosted() const;

  // Input, in pixels from the top left of the window; presses and keys
  // with the time they arrived (`at`, on the Clock), which the new-dialog
  // guard judges them by.
  void pointerMoved(float x, float y);
  void pointerPressed(float x, float y, Clock::time_point at);
  void pointerReleased(float x, float y, Clock::time_point at);
  void keyPressed(Key key, bool shift, Clock::time_point at);
  // A press of the button with this identity from outside the pointer and
  // keyboard (an assistive technology's action), arrived at `at`. Queued
  // and handled like a key press on that button: it focuses and presses it
  // when it is on the uppermost layer, and does nothing otherwise.
  void activate(std::uint64_t button, Clock::time_point at);

  // Handles queued input, lays out and draws one frame of `size` pixels.
  void frame(const Style& style, ImDrawList& list, Size size, const TextureFor& texture);
  // The frame last drawn by frame() is on screen since `at`: the display
  // has taken its pixels. Called once per frame that was presented, before
  // the next frame(); the dialogs it showed for the first time are shown
  // from `at` (see the guard above).
  void framePresented(Clock::time_point at);
  // Runs the action pressed in the last frame, if any, then the work other
  // threads posted (copy results). Returns whether another frame is due at
  // once (anything ran, or input is still queued).
  bool runPendingActions();

  // The uppermost layer's buttons in focus order, and the focused one, as of
  // the last frame.
  [[nodiscard]] std::vector<Button*> topButtons() const;
  [[nodiscard]] const Button* focusedButton() const;

 private:
  struct Event {
    enum Kind { Move, Press, Release, KeyDown, Activate } kind;
    float x = 0;
    float y = 0;
    Key key = Key::Tab;
    bool shift = false;
    std::uint64_t button = 0;  // for Activate
    Clock::time_point at{};    // when it arrived; unused for Move
  };
  [[nodiscard]] std::uint64_t topLayer() const;
  // Whether the layer with this id (0: the window's content) is open.
  [[nodiscard]] bool layerOpen(std::uint64_t id) const;
  std::size_t& focusIndex();
  // Whether the uppermost layer is a dialog still too new for input that
  // arrived at `at`.
  [[nodiscard]] bool guarded(Clock::time_point at) const;
  // Returns whether the event pressed a button.
  bool handle(const Event& event);
  void press(Button& button);
  [[nodiscard]] Button* buttonAt(float x, float y) const;

  std::string title_;
  std::uint64_t identity_ = newIdentity();
  std::unique_ptr<Widget> content_;
  Size requested_;
  bool centred_ = false;
  bool closing_ = false;
  Clipboard* clipboard_ = nullptr;

  std::vector<std::unique_ptr<Dialog>> dialogs_;
  std::uint64_t nextDialogId_ = 1;  // 0 is the window's own content
  // Focus per layer, bottom to top; index 0 is the content's.
  std::vector<std::size_t> focus_{0};

  // Work posted from other threads, for this thread. Shared with the
  // clipboard's callbacks, so that one that comes after the window is gone
  // finds it closed and drops its work.
  class Mailbox {
   public:
    // Queues `work` and wakes the loop; drops it once closed.
    void post(std::function<void()> work);
    [[nodiscard]] std::vector<std::function<void()>> take();
    [[nodiscard]] bool empty() const;
    void setWake(std::function<void()> wake);
    // Drops what waits and everything posted later.
    void close();

   private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> work_;
    std::function<void()> wake_;
    bool closed_ = false;
  };

  std::deque<Event> events_;
  std::function<void()> pending_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::uint64_t latestCopy_ = 0;  // the number of the copy that reports
  float pointerX_ = -1;
  float pointerY_ = -1;
  const Button* armed_ = nullptr;
  std::uint64_t armedLayer_ = 0;
};

}  // namespace ui
