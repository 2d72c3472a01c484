// Stand-in clipboards for tests and benchmarks that drive a window without a
// desktop. None of them serves anything: each takes the copy the window
// hands it and answers it as its comment says. They need nothing but the
// widget layer, so the ThreadSanitizer tree and the benchmarks use them too.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "ui/window.h"

namespace test_support {

// Answers every copy at once with Copied and keeps nothing of it, so that a
// copy button goes on to its confirmation as on a desktop that took it.
class AcceptingClipboard : public ui::Clipboard {
 public:
  void setContent(std::string_view, ui::Sensitivity, Done done, Kept) override {
    done(ui::CopyResult::Copied);
  }
};

// Answers every copy at once with Copied and keeps the last text in `last`,
// in one string that is assigned anew: after the first copies of a size, a
// copy allocates nothing, so a test of the heap can keep it.
class LastCopyClipboard : public ui::Clipboard {
 public:
  void setContent(std::string_view text, ui::Sensitivity, Done done, Kept) override {
    last.assign(text);
    done(ui::CopyResult::Copied);
  }
  std::string last;
};

// Keeps every copy waiting, oldest first, until the test answers it, from
// whichever thread it likes (one at a time), as a clipboard's serving thread
// would; and the latest copy's report of a read, for the test to make.
// Keeps nothing of the texts.
class HeldClipboard : public ui::Clipboard {
 public:
  void setContent(std::string_view, ui::Sensitivity, Done done, Kept kept) override {
    waiting.push_back(std::move(done));
    latestKept = std::move(kept);
  }
  // Answers the oldest waiting copy with `result`; one must be waiting.
  void answer(ui::CopyResult result) {
    const Done done = std::move(waiting.front());
    waiting.pop_front();
    done(result);
  }
  // Another program read the latest copy.
  void readBy() { latestKept(); }
  std::deque<Done> waiting;
  Kept latestKept;
};

}  // namespace test_support
