// The clipboard owner's selection logic against a fake display: which
// request gets which answer, when the text goes, and how often the server
// is asked under a flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/x11/x11_selection.h"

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
  // Requests are numbered as the server counts them; one naming a window
  // that is gone fails there, as X's would.
  desktop::x11::Sequence putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                                   std::span<const std::byte> data) override {
    lastWrite = ++sent;
    if (window != gone) {
      properties[{window, property}] = Property{
          type, format, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    }
    return sent;
  }
  void deleteProperty(XWindow window, XAtom property) override {
    ++sent;
    ++deletions;
    properties.erase({window, property});
  }
  void watch(XWindow window, bool on) override {
    ++sent;
    if (on) {
      watched.insert(window);
    } else {
      watched.erase(window);
    }
  }
  std::optional<std::vector<XAtom>> atomPairs(XWindow, XAtom, std::size_t maxPairs) override {
    ++pairReads;
    if (!pairs || pairs->size() > 2 * maxPairs) return std::nullopt;
    return pairs;
  }
  // Round trips asked for so far.
  [[nodiscard]] int roundTrips() const { return timeQuestions + ownerQuestions + pairReads; }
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
  int pairReads = 0;
  int deletions = 0;
  desktop::x11::Sequence sent = 0;
  desktop::x11::Sequence lastWrite = 0;
  std::set<XWindow> watched;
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

TEST_F(Selection, NoWrittenPropertyIsForgottenWhileItMayHoldTheKey) {
  // More properties asked for than are remembered: those beyond the limit
  // are refused, not written, so that every one written is deleted.
  ASSERT_TRUE(owner.take("5Kmany", ui::Sensitivity::Secret));
  constexpr std::size_t limit = desktop::x11::SelectionOwner::writtenLimit;
  const std::size_t count = limit + 10;
  auto askInto = [this](std::size_t i) {
    SelectionRequest request = ask(atoms.utf8String);
    request.property = static_cast<XAtom>(1000 + i);
    owner.request(request);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i % desktop::x11::SelectionOwner::answersPerInterval == 0) owner.newInterval();
    askInto(i);
  }
  ASSERT_EQ(x.notified.size(), count);
  const auto refused = std::ranges::count(x.notified, desktop::x11::noAtom,
                                          &std::pair<XWindow, XAtom>::second);
  EXPECT_EQ(refused, static_cast<long>(count - limit));
  EXPECT_EQ(x.properties.size(), limit) << "only as many written as are remembered";
  EXPECT_EQ(owner.remembered(), limit);
  EXPECT_EQ(owner.takeSecretReaders().size(), limit) << "those refused were given nothing";
  // The requestor deletes one, as ICCCM asks: that makes room for another.
  x.properties.erase({peer, 1000});
  owner.propertyDeleted(peer, 1000, x.sent);
  owner.newInterval();
  askInto(count);
  EXPECT_EQ(x.notified.back().second, static_cast<XAtom>(1000 + count));
  owner.forget();
  EXPECT_TRUE(x.properties.empty()) << "every property that got the key is deleted";
  EXPECT_TRUE(x.watched.empty()) << "and no window watched any more";
}

TEST_F(Selection, AWrittenPropertyIsForgottenOnlyOnceItIsGone) {
  using desktop::x11::SelectionOwner;
  using desktop::x11::Sequence;
  struct Case {
    const char* name;
    XWindow requestor;
    // What the server does and reports, given our write's number.
    void (*report)(FakeConnection&, SelectionOwner&, XWindow, Sequence written);
    bool remembered;  // and so deleted at the end
  };
  const Case cases[] = {
      {"the requestor deleted it after our write", peer,
       [](FakeConnection& x, SelectionOwner& o, XWindow w, Sequence t) {
         x.properties.erase({w, answerProperty});
         o.propertyDeleted(w, answerProperty, t + 1);
       },
       false},
      {"a deletion the server made before our latest write", peer,
       [](FakeConnection&, SelectionOwner& o, XWindow w, Sequence t) {
         o.propertyDeleted(w, answerProperty, t - 1);
       },
       true},
      {"another property of the window deleted", peer,
       [](FakeConnection&, SelectionOwner& o, XWindow w, Sequence t) {
         o.propertyDeleted(w, answerProperty + 1, t);
       },
       true},
      {"the requestor's window destroyed", peer,
       [](FakeConnection& x, SelectionOwner& o, XWindow w, Sequence t) {
         x.properties.erase({w, answerProperty});
         o.windowGone(w, t + 3);
       },
       false},
      {"a window destroyed before our write", peer,
       [](FakeConnection&, SelectionOwner& o, XWindow w, Sequence t) { o.windowGone(w, t - 1); },
       true},
      {"another window destroyed", peer,
       [](FakeConnection&, SelectionOwner& o, XWindow, Sequence t) { o.windowGone(stranger, t); },
       true},
      // The server checked the requestor when it was asked, not since: the
      // write to one gone meanwhile fails, and that failure is the report.
      {"a requestor gone before the answer", gone,
       [](FakeConnection&, SelectionOwner& o, XWindow w, Sequence t) { o.windowGone(w, t); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection fake;
    SelectionOwner subject(fake, atoms, ours, {root});
    ASSERT_TRUE(subject.take("5Kgone", ui::Sensitivity::Secret));
    SelectionRequest request = ask(atoms.utf8String, c.requestor);
    subject.request(request);
    ASSERT_EQ(fake.notified.size(), 1u);
    EXPECT_TRUE(fake.watched.contains(c.requestor)) << "watched from the write on";
    const int roundTrips = fake.roundTrips();
    c.report(fake, subject, c.requestor, fake.lastWrite);
    EXPECT_EQ(subject.remembered(), c.remembered ? 1u : 0u);
    subject.forget();
    EXPECT_EQ(fake.deletions, c.remembered ? 1 : 0);
    EXPECT_EQ(fake.roundTrips(), roundTrips) << "a report costs no round trip";
    EXPECT_TRUE(fake.properties.empty());
  }
}

TEST_F(Selection, AFloodIsAnsweredUpToABoundEachIntervalWithoutARoundTripEach) {
  using desktop::x11::SelectionOwner;
  struct Case {
    const char* name;
    XAtom target;
    int roundTrips;  // for the whole flood
    std::size_t served;
  };
  const Case cases[] = {
      {"TARGETS", atoms.targets, 0, SelectionOwner::answersPerInterval},
      {"the key text, again and again", atoms.utf8String, 0, SelectionOwner::answersPerInterval},
      {"MULTIPLE, each read from the requestor", atoms.multiple,
       static_cast<int>(SelectionOwner::readsPerInterval), SelectionOwner::readsPerInterval},
  };
  constexpr std::size_t flood = 10000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection fake;
    fake.pairs = std::vector<XAtom>{atoms.targets, 201};
    SelectionOwner subject(fake, atoms, ours, {root});
    ASSERT_TRUE(subject.take("5Kflood", ui::Sensitivity::Secret));
    const int before = fake.roundTrips();
    subject.newInterval();
    for (std::size_t i = 0; i < flood; ++i) subject.request(ask(c.target));
    EXPECT_EQ(fake.roundTrips() - before, c.roundTrips);
    EXPECT_EQ(fake.notified.size(), SelectionOwner::answersPerInterval) << "answered at most";
    const auto served = std::ranges::count_if(
        fake.notified, [](const auto& n) { return n.second != desktop::x11::noAtom; });
    EXPECT_EQ(static_cast<std::size_t>(served), c.served) << "the rest refused";
    EXPECT_EQ(subject.dropped(), flood - SelectionOwner::answersPerInterval);
    // The next interval answers again.
    subject.newInterval();
    subject.request(ask(c.target));
    EXPECT_EQ(fake.notified.size(), SelectionOwner::answersPerInterval + 1);
    EXPECT_EQ(fake.notified.back().second, answerProperty);
  }
}

TEST_F(Selection, TheFavouredRequestorIsAnsweredInAFlood) {
  // The clipboard manager that takes the text at the end, amid a flood.
  constexpr XWindow manager = 0x900001;
  ASSERT_TRUE(owner.take("QZpublic", ui::Sensitivity::Plain));
  owner.favour(manager);
  owner.newInterval();
  for (std::size_t i = 0; i < 10 * desktop::x11::SelectionOwner::answersPerInterval; ++i) {
    owner.request(ask(atoms.targets));
  }
  x.notified.clear();
  owner.request(ask(atoms.targets, manager));
  x.pairs = std::vector<XAtom>{atoms.utf8String, 201};
  owner.request(ask(atoms.multiple, manager));
  owner.request(ask(atoms.targets));
  ASSERT_EQ(x.notified.size(), 2u) << "the manager answered, the flood not";
  EXPECT_EQ(x.notified[0], std::pair(manager, answerProperty));
  EXPECT_EQ(x.notified[1], std::pair(manager, answerProperty));
  EXPECT_EQ(answer(manager, 201), "QZpublic");
  owner.favour(desktop::x11::noWindow);
  owner.request(ask(atoms.targets, manager));
  EXPECT_EQ(x.notified.size(), 2u) << "favoured no longer";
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

TEST_F(Selection, TheEmptyClaimOffersNoTextAndReplacesTheOneHeld) {
  ASSERT_TRUE(owner.take("5Ksecret", ui::Sensitivity::Secret));
  x.time = claimTime + 10;
  ASSERT_TRUE(owner.takeEmpty());
  EXPECT_FALSE(owner.holding());
  EXPECT_TRUE(owner.holdingEmpty());
  EXPECT_EQ(x.lastClaim, claimTime + 10) << "a new claim, which a bridge watching owners sees";
  EXPECT_EQ(owner.targetsAnswered(), 0u);

  const std::vector<XAtom> offered = {atoms.targets, atoms.timestamp};
  const std::string stamp(reinterpret_cast<const char*>(&x.lastClaim), 4);
  struct Case {
    const char* name;
    XAtom target;
    std::string bytes;  // empty: refused
  };
  const Case cases[] = {
      {"TARGETS names no text", atoms.targets,
       std::string(reinterpret_cast<const char*>(offered.data()), offered.size() * 4)},
      {"TIMESTAMP", atoms.timestamp, stamp},
      {"UTF8_STRING", atoms.utf8String, ""},
      {"STRING", SelectionAtoms::string, ""},
      {"TEXT", atoms.text, ""},
      {"the secret mark", atoms.passwordManagerHint, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.properties.clear();
    x.notified.clear();
    owner.request(ask(c.target));
    ASSERT_EQ(x.notified.size(), 1u);
    EXPECT_EQ(x.notified[0].second != desktop::x11::noAtom, !c.bytes.empty());
    EXPECT_EQ(answer(), c.bytes.empty() ? "none" : c.bytes);
  }
  EXPECT_EQ(owner.targetsAnswered(), 1u);
  EXPECT_TRUE(owner.takeSecretReaders().empty());

  // Given up in so many words, at the time of the claim.
  owner.release();
  EXPECT_EQ(x.owners[atoms.clipboard], desktop::x11::noWindow);
  EXPECT_EQ(x.lastClaim, claimTime + 10);
  EXPECT_FALSE(owner.holdingEmpty());

  // Not confirmed: nothing is claimed, empty or not.
  x.refuseOwnership = true;
  x.owners[atoms.clipboard] = stranger;
  EXPECT_FALSE(owner.takeEmpty());
  EXPECT_FALSE(owner.holdingEmpty());
}

TEST_F(Selection, ThoseGivenASecretsTextAreTold) {
  using desktop::x11::SelectionOwner;
  constexpr XWindow other = 0x900001;
  auto stale = [this](XAtom target) {
    SelectionRequest request = ask(target);
    request.time = claimTime - 1;
    return request;
  };
  auto times = [](std::size_t count, const auto& item) {
    return std::vector<std::decay_t<decltype(item)>>(count, item);
  };
  const std::vector<XAtom> textPairs = {atoms.targets, 201, atoms.utf8String, 202, atoms.text, 203};
  struct Case {
    const char* name;
    ui::Sensitivity sensitivity;
    std::optional<std::vector<XAtom>> pairs;  // what a MULTIPLE names
    std::vector<SelectionRequest> requests;
    std::vector<XWindow> readers;  // one for each request that got the text
  };
  const Case cases[] = {
      // The requestor window is the asker's to choose: one that got the
      // text before may be named again by another client.
      {"each request, whichever window it names and however often", ui::Sensitivity::Secret,
       std::nullopt,
       {ask(atoms.utf8String), ask(SelectionAtoms::string), ask(atoms.text, other),
        ask(atoms.text)},
       {peer, peer, other, peer}},
      {"a MULTIPLE once, however many of its pairs got the text", ui::Sensitivity::Secret,
       textPairs, {ask(atoms.multiple)}, {peer}},
      {"asking what is offered reads nothing", ui::Sensitivity::Secret, std::nullopt,
       {ask(atoms.targets), ask(atoms.timestamp), ask(atoms.passwordManagerHint)}, {}},
      {"a plain text has no readers to tell", ui::Sensitivity::Plain, std::nullopt,
       {ask(atoms.utf8String)}, {}},
      // Refused: nothing given, nothing to tell.
      {"a MULTIPLE whose list cannot be read", ui::Sensitivity::Secret, std::nullopt,
       {ask(atoms.multiple)}, {}},
      {"a MULTIPLE naming no text", ui::Sensitivity::Secret,
       std::vector<XAtom>{atoms.targets, 201, unknownTarget, 202}, {ask(atoms.multiple)}, {}},
      {"stamped before the claim", ui::Sensitivity::Secret, textPairs,
       {stale(atoms.utf8String), stale(atoms.multiple)}, {}},
      {"MULTIPLEs beyond those read in an interval", ui::Sensitivity::Secret, textPairs,
       times(SelectionOwner::readsPerInterval + 4, ask(atoms.multiple)),
       times(SelectionOwner::readsPerInterval, peer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(owner.take("5Ksecret", c.sensitivity));
    owner.newInterval();
    x.pairs = c.pairs;
    for (const SelectionRequest& request : c.requests) owner.request(request);
    EXPECT_EQ(owner.takeSecretReaders(), c.readers);
    EXPECT_TRUE(owner.takeSecretReaders().empty()) << "told once";
  }
}
