// The clipboard owner's selection logic against a fake display: which
// request gets which answer, when the text goes, and how often the server
// is asked under a flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/x11/selection_owner.h"

namespace {

using desktop::x11::SelectionAtoms;
using desktop::x11::SelectionRequest;
using desktop::x11::XAtom;
using desktop::x11::XTime;
using desktop::x11::XWindow;

constexpr XWindow ours = 0x400001;
constexpr XWindow replacement = 0x400002;
constexpr XWindow root = 0x1e1;
constexpr XWindow peer = 0x600001;
constexpr XWindow gone = 0x700001;
constexpr XWindow stranger = 0x800001;  // another client's owner window
constexpr XTime claimTime = 5000;

SelectionAtoms testAtoms() {
  SelectionAtoms atoms;
  atoms.clipboard = 100;
  atoms.targets = 101;
  atoms.timestamp = 102;
  atoms.multiple = 103;
  atoms.atomPair = 104;
  atoms.utf8String = 105;
  atoms.text = 106;
  atoms.passwordManagerHint = 107;
  return atoms;
}
const SelectionAtoms atoms = testAtoms();
constexpr XAtom answerProperty = 200;
constexpr XAtom unknownTarget = 300;

struct Property {
  XAtom type;
  std::uint8_t format;
  std::string bytes;
};

class FakeConnection : public desktop::x11::SelectionConnection {
 public:
  std::optional<XTime> serverTime() override {
    ++timeQuestions;
    return time;
  }
  void setOwner(XWindow owner, XAtom selection, XTime at) override {
    if (selection == atoms.clipboard && refuseOwnership) return;
    owners[selection] = owner;
    lastClaim = at;
  }
  std::optional<XWindow> ownerOf(XAtom selection) override {
    ++ownerQuestions;
    if (silent) return std::nullopt;
    const auto found = owners.find(selection);
    return found == owners.end() ? desktop::x11::noWindow : found->second;
  }
  bool windowExists(XWindow window) override { return window != gone; }
  void putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                   std::span<const std::byte> data) override {
    properties[{window, property}] =
        Property{type, format, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
  }
  void deleteProperty(XWindow window, XAtom property) override {
    properties.erase({window, property});
  }
  std::optional<std::vector<XAtom>> atomPairs(XWindow, XAtom, std::size_t maxPairs) override {
    if (!pairs || pairs->size() > 2 * maxPairs) return std::nullopt;
    return pairs;
  }
  void notify(const SelectionRequest& request, XAtom property) override {
    notified.emplace_back(request.requestor, property);
  }

  std::optional<XTime> time = claimTime;
  bool refuseOwnership = false;
  bool silent = false;
  std::map<XAtom, XWindow> owners;
  XTime lastClaim = 0;
  int timeQuestions = 0;
  int ownerQuestions = 0;
  std::map<std::pair<XWindow, XAtom>, Property> properties;
  std::optional<std::vector<XAtom>> pairs;
  std::vector<std::pair<XWindow, XAtom>> notified;
};

class Selection : public testing::Test {
 protected:
  SelectionRequest ask(XAtom target, XWindow requestor = peer) const {
    SelectionRequest request;
    request.owner = owner.window();
    request.requestor = requestor;
    request.selection = atoms.clipboard;
    request.target = target;
    request.property = answerProperty;
    return request;
  }
  // The text on `window`'s answer property, or "refused".
  std::string answer(XWindow window = peer, XAtom property = answerProperty) const {
    const auto found = x.properties.find({window, property});
    return found == x.properties.end() ? "none" : found->second.bytes;
  }

  FakeConnection x;
  desktop::x11::SelectionOwner owner{x, atoms, ours, {root}};
};

TEST_F(Selection, TakeHoldsTheTextOnlyWhenTheServerConfirmsUs) {
  struct Case {
    const char* name;
    std::optional<XTime> time;
    bool refused;
    bool silent;
    bool taken;
  };
  const Case cases[] = {
      {"confirmed", claimTime, false, false, true},
      {"no server time in time", std::nullopt, false, false, false},
      {"the server kept another owner", claimTime, true, false, false},
      {"no answer to who owns it", claimTime, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection fake;
    fake.time = c.time;
    fake.refuseOwnership = c.refused;
    fake.silent = c.silent;
    fake.owners[atoms.clipboard] = stranger;
    desktop::x11::SelectionOwner subject(fake, atoms, ours, {root});
    EXPECT_EQ(subject.take("5Kxyz", ui::Sensitivity::Secret), c.taken);
    EXPECT_EQ(subject.holding(), c.taken);
    if (c.taken) {
      EXPECT_EQ(fake.lastClaim, claimTime) << "claimed with the server's time, not CurrentTime";
      EXPECT_EQ(subject.acquired(), claimTime);
    }
  }
}

TEST_F(Selection, EachTargetGetsItsAnswer) {
  const std::string key = "5KQwrPbwdL6PhXujxW37FSSQZ1JiwsST4cqQzDeyXtP79zkvFD3";
  struct Case {
    const char* name;
    ui::Sensitivity sensitivity;
    XAtom target;
    XAtom type;  // 0: refused
    std::string bytes;
  };
  auto atomList = [](std::vector<XAtom> list) {
    return std::string(reinterpret_cast<const char*>(list.data()), list.size() * 4);
  };
  const std::string stamp(reinterpret_cast<const char*>(&claimTime), 4);
  const std::vector<XAtom> plainTargets = {atoms.targets,    atoms.timestamp, atoms.multiple,
                                           atoms.utf8String, atoms.text,      SelectionAtoms::string};
  std::vector<XAtom> secretTargets = plainTargets;
  secretTargets.push_back(atoms.passwordManagerHint);
  const Case cases[] = {
      {"UTF8_STRING", ui::Sensitivity::Secret, atoms.utf8String, atoms.utf8String, key},
      {"STRING", ui::Sensitivity::Secret, SelectionAtoms::string, SelectionAtoms::string, key},
      {"TEXT as STRING", ui::Sensitivity::Plain, atoms.text, SelectionAtoms::string, key},
      {"TIMESTAMP", ui::Sensitivity::Plain, atoms.timestamp, SelectionAtoms::integer, stamp},
      {"TARGETS of a secret", ui::Sensitivity::Secret, atoms.targets, SelectionAtoms::atom,
       atomList(secretTargets)},
      {"TARGETS of a plain text", ui::Sensitivity::Plain, atoms.targets, SelectionAtoms::atom,
       atomList(plainTargets)},
      {"the secret mark", ui::Sensitivity::Secret, atoms.passwordManagerHint,
       atoms.passwordManagerHint, "secret"},
      {"no secret mark on a plain text", ui::Sensitivity::Plain, atoms.passwordManagerHint, 0, ""},
      {"an unknown target", ui::Sensitivity::Secret, unknownTarget, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.properties.clear();
    x.notified.clear();
    ASSERT_TRUE(owner.take(key, c.sensitivity));
    owner.request(ask(c.target));
    ASSERT_EQ(x.notified.size(), 1u);
    if (c.type == 0) {
      EXPECT_EQ(x.notified[0].second, desktop::x11::noAtom) << "refused";
      EXPECT_EQ(answer(), "none");
      continue;
    }
    EXPECT_EQ(x.notified[0].second, answerProperty);
    const Property& written = x.properties.at({peer, answerProperty});
    EXPECT_EQ(written.type, c.type);
    EXPECT_EQ(written.bytes, c.bytes);
  }
}

TEST_F(Selection, AnswersGoOnlyWhereTheyBelong) {
  ASSERT_TRUE(owner.take("5Ksecret", ui::Sensitivity::Secret));
  struct Case {
    const char* name;
    SelectionRequest request;
    bool notified;
    bool served;
  };
  auto with = [this](auto change) {
    SelectionRequest request = ask(atoms.utf8String);
    change(request);
    return request;
  };
  const Case cases[] = {
      {"a request the server sent", ask(atoms.utf8String), true, true},
      {"forged through SendEvent", with([](auto& r) { r.sentByClient = true; }), false, false},
      {"naming the root window", with([](auto& r) { r.requestor = root; }), false, false},
      {"naming a window that does not exist", with([](auto& r) { r.requestor = gone; }), false,
       false},
      {"naming our own window", with([](auto& r) { r.requestor = ours; }), false, false},
      {"naming no window", with([](auto& r) { r.requestor = desktop::x11::noWindow; }), false, false},
      {"for another selection", with([](auto& r) { r.selection = 999; }), true, false},
      {"for another owner", with([](auto& r) { r.owner = stranger; }), true, false},
      {"stamped before our claim", with([](auto& r) { r.time = claimTime - 1; }), true, false},
      {"stamped at our claim", with([](auto& r) { r.time = claimTime; }), true, true},
      {"without a property (obsolete)", with([](auto& r) { r.property = desktop::x11::noAtom; }), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.properties.clear();
    x.notified.clear();
    owner.request(c.request);
    EXPECT_EQ(x.notified.size(), c.notified ? 1u : 0u);
    EXPECT_EQ(x.properties.size(), c.served ? 1u : 0u);
    if (c.notified && !x.notified.empty()) {
      EXPECT_EQ(x.notified[0].first, c.request.requestor);
      EXPECT_EQ(x.notified[0].second != desktop::x11::noAtom, c.served);
    }
  }
}

TEST_F(Selection, MultipleAnswersEachPair) {
  ASSERT_TRUE(owner.take("5Kmulti", ui::Sensitivity::Secret));
  struct Case {
    const char* name;
    std::optional<std::vector<XAtom>> pairs;
    bool served;
    std::vector<XAtom> answered;  // the pairs written back
  };
  const Case cases[] = {
      {"served and refused pairs",
       std::vector<XAtom>{atoms.utf8String, 201, unknownTarget, 202, atoms.multiple, 203},
       true, {atoms.utf8String, 201, unknownTarget, desktop::x11::noAtom, atoms.multiple, desktop::x11::noAtom}},
      {"an odd list", std::vector<XAtom>{atoms.utf8String}, false, {}},
      {"an empty list", std::vector<XAtom>{}, false, {}},
      {"no atom list", std::nullopt, false, {}},
      {"longer than allowed",
       std::vector<XAtom>(2 * desktop::x11::SelectionOwner::maxMultiplePairs + 2, atoms.utf8String), false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.properties.clear();
    x.notified.clear();
    x.pairs = c.pairs;
    owner.request(ask(atoms.multiple));
    ASSERT_EQ(x.notified.size(), 1u);
    EXPECT_EQ(x.notified[0].second, c.served ? answerProperty : desktop::x11::noAtom);
    if (!c.served) continue;
    const Property& list = x.properties.at({peer, answerProperty});
    EXPECT_EQ(list.type, atoms.atomPair);
    EXPECT_EQ(list.bytes, std::string(reinterpret_cast<const char*>(c.answered.data()),
                                      c.answered.size() * 4));
    EXPECT_EQ(answer(peer, 201), "5Kmulti");
  }
  // MULTIPLE without a property has nowhere to read its pairs from.
  x.notified.clear();
  SelectionRequest bare = ask(atoms.multiple);
  bare.property = desktop::x11::noAtom;
  owner.request(bare);
  ASSERT_EQ(x.notified.size(), 1u);
  EXPECT_EQ(x.notified[0].second, desktop::x11::noAtom);
}

TEST_F(Selection, AFloodOfClearsAsksTheServerOncePerBatch) {
  struct Case {
    const char* name;
    bool forged;
    XWindow ownerNow;  // who the server says owns it after the batch
    int questions;
    bool holding;
  };
  const Case cases[] = {
      {"forged clears: never asked", true, stranger, 0, true},
      {"stale real clears: still ours", false, ours, 1, true},
      {"another client took it", false, stranger, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(owner.take("5Kflood", ui::Sensitivity::Secret));
    x.ownerQuestions = 0;
    x.owners[atoms.clipboard] = c.ownerNow;
    for (int i = 0; i < 10000; ++i) owner.cleared(atoms.clipboard, c.forged);
    owner.endBatch();
    owner.endBatch();  // a batch with no clear asks nothing
    EXPECT_EQ(x.ownerQuestions, c.questions);
    EXPECT_EQ(owner.holding(), c.holding);
  }
}

TEST_F(Selection, ASilentServerAfterAClearCostsTheText) {
  ASSERT_TRUE(owner.take("5Ksilent", ui::Sensitivity::Secret));
  x.silent = true;
  owner.cleared(atoms.clipboard, false);
  owner.endBatch();
  EXPECT_FALSE(owner.holding());
}

TEST_F(Selection, KeyTextWrittenForPastesGoesWithTheText) {
  struct Case {
    const char* name;
    void (*end)(desktop::x11::SelectionOwner&);
  };
  const Case cases[] = {
      {"forgotten", [](desktop::x11::SelectionOwner& o) { o.forget(); }},
      {"replaced by a new text",
       [](desktop::x11::SelectionOwner& o) { ASSERT_TRUE(o.take("other", ui::Sensitivity::Plain)); }},
      {"the window lost", [](desktop::x11::SelectionOwner& o) { o.windowLost(replacement); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection fake;
    desktop::x11::SelectionOwner subject(fake, atoms, ours, {root});
    ASSERT_TRUE(subject.take("5Kpasted", ui::Sensitivity::Secret));
    for (XAtom target : {atoms.utf8String, atoms.targets, atoms.passwordManagerHint}) {
      SelectionRequest request;
      request.owner = ours;
      request.requestor = peer;
      request.selection = atoms.clipboard;
      request.target = target;
      request.property = static_cast<XAtom>(answerProperty + target);
      subject.request(request);
    }
    ASSERT_EQ(fake.properties.size(), 3u);
    c.end(subject);
    for (const auto& [where, property] : fake.properties) {
      EXPECT_NE(property.bytes, "5Kpasted") << "still on window " << where.first;
    }
    EXPECT_EQ(fake.properties.size(), 2u) << "only the key text is taken back";
  }
}

TEST_F(Selection, AtMostTheLatestWrittenPropertiesAreRemembered) {
  ASSERT_TRUE(owner.take("5Kmany", ui::Sensitivity::Secret));
  const std::size_t count = desktop::x11::SelectionOwner::writtenLimit + 10;
  for (std::size_t i = 0; i < count; ++i) {
    SelectionRequest request = ask(atoms.utf8String);
    request.property = static_cast<XAtom>(1000 + i);
    owner.request(request);
  }
  owner.forget();
  EXPECT_EQ(x.properties.size(), count - desktop::x11::SelectionOwner::writtenLimit)
      << "the oldest beyond the limit stay";
  EXPECT_TRUE(x.properties.contains({peer, 1000}));
  EXPECT_FALSE(x.properties.contains({peer, static_cast<XAtom>(1000 + count - 1)}));
}

TEST_F(Selection, ALostWindowIsReplacedAndTheNextCopyWorks) {
  ASSERT_TRUE(owner.take("5Klost", ui::Sensitivity::Secret));
  owner.windowLost(replacement);
  EXPECT_FALSE(owner.holding());
  SelectionRequest old = ask(atoms.utf8String);
  old.owner = ours;
  x.notified.clear();
  owner.request(old);
  ASSERT_EQ(x.notified.size(), 1u);
  EXPECT_EQ(x.notified[0].second, desktop::x11::noAtom) << "nothing served for the lost window";

  ASSERT_TRUE(owner.take("5Knext", ui::Sensitivity::Secret));
  EXPECT_EQ(x.owners[atoms.clipboard], replacement);
  owner.request(ask(atoms.utf8String));
  EXPECT_EQ(answer(), "5Knext");

  owner.windowLost(desktop::x11::noWindow);
  EXPECT_FALSE(owner.take("5Knone", ui::Sensitivity::Secret)) << "no window, no copy";
  EXPECT_EQ(x.timeQuestions, 2) << "without a window the server is not asked";
}

}  // namespace
