"""End to end: the window as a screen reader sees it, over AT-SPI.

Runs inside a private session bus (CTest starts it with dbus-run-session)
with the accessibility bus launcher of at-spi2-core, and reads and drives
the program through pyatspi, the library Orca is built on. Debian's
pyatspi is for /usr/bin/python3.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from deadline import wait_until  # noqa: E402
from privilege import traced  # noqa: E402
from signs import child_of  # noqa: E402
from tools import PROGRAM, TEARDOWN_MARK  # noqa: E402
from xsession import Desktop, new_session  # noqa: E402

import dbus  # noqa: E402
from test_appearance import StandInPortal  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TITLE = "Generate QZR Account Key"


def pump():
    """Runs GLib's pending work, so that AT-SPI events arrive while a test waits."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def unix_path(address):
    """The socket path of a D-Bus address, '@' + name for an abstract one."""
    found = re.search(r"unix:(path|abstract)=([^,;]+)", address)
    assert found, address
    return ("@" if found.group(1) == "abstract" else "") + found.group(2)


def connects(trace):
    """The socket paths of the program's connect() calls in an strace log."""
    with open(trace) as f:
        return re.findall(r'connect\(\d+, \{sa_family=AF_UNIX, sun_path=("?@?)"?([^"}]+)',
                          f.read())


def socket_paths(trace):
    return {("@" if prefix.startswith("@") or prefix == '@' else "") + path
            for prefix, path in connects(trace)}


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs dbus-run-session")
class Accessibility(Desktop):
    @classmethod
    def setUpClass(cls):
        # The focus comes when a test gives it (focus_window), on either
        # platform.
        cls.x = new_session(focus_new_windows=False)
        cls.addClassCleanup(cls.x.close)
        if cls.x.as_another_user:
            raise unittest.SkipTest("the suite's session bus takes only the caller's connections, "
                                    f"and the program runs as another user on {cls.x.platform}")
        cls.session_address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        # pyatspi finds the accessibility bus through the display and the
        # session bus, as Orca does (on Wayland, through the bus alone).
        if cls.x.platform == "x11":
            os.environ["DISPLAY"] = cls.x.display
        os.environ["HOME"] = cls.x.home
        # The launcher keeps its switch in GSettings: in memory, so that the
        # bus starts no dconf service, which would write in the caller's home.
        cls.launcher = subprocess.Popen(
            [LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={**cls.x.env, "DBUS_SESSION_BUS_ADDRESS": cls.session_address,
                 "GSETTINGS_BACKEND": "memory"})
        cls.addClassCleanup(lambda: (cls.launcher.terminate(), cls.launcher.wait(timeout=10)))
        cls.bus = dbus.SessionBus()
        wait_until(lambda: cls.bus.name_has_owner("org.a11y.Bus"), "the accessibility bus", 10,
                   between=pump)
        cls.status = dbus.Interface(cls.bus.get_object("org.a11y.Bus", "/org/a11y/bus"),
                                    "org.freedesktop.DBus.Properties")
        cls.a11y_address = str(dbus.Interface(
            cls.bus.get_object("org.a11y.Bus", "/org/a11y/bus"), "org.a11y.Bus").GetAddress())

    def switch(self, on):
        self.status.Set("org.a11y.Status", "IsEnabled", dbus.Boolean(on))

    def start(self, bus=True, trace=None):
        """The program, on the suite's session bus or with none, under strace
        if `trace` names its log."""
        env = {"DBUS_SESSION_BUS_ADDRESS": self.session_address} if bus else None
        if not trace:
            return self.launch(self.x, env=env)
        # A group of its own: killing strace alone would leave the program
        # running, detached.
        return self.launch(self.x, traced(trace, "connect,eventfd2,poll,openat", PROGRAM), env,
                           start_new_session=True)

    def program_pid(self, app):
        """The program's process id, under strace or not."""
        return app.pid if app.process.args[0] == PROGRAM else child_of(app.process)

    def frame(self, app):
        """The program's frame as pyatspi finds it on the desktop."""
        import pyatspi
        pid = self.program_pid(app)

        def find():
            for application in pyatspi.Registry.getDesktop(0):
                try:
                    if application is None or application.get_process_id() != pid:
                        continue
                    for child in application:
                        if child.getRole() == pyatspi.ROLE_FRAME and child.name == TITLE:
                            self.assertEqual(application.name, "quillet_cli")
                            return child
                except Exception:  # an application that went away meanwhile
                    continue
            return None
        return wait_until(find, "the frame on the accessibility bus", 10, between=pump)

    def find(self, root, role, name=None):
        import pyatspi
        return pyatspi.findDescendant(
            root, lambda o: o.getRole() == role and (name is None or o.name == name))

    def press(self, button):
        self.assertEqual(button.queryAction().getName(0), "click")
        self.assertTrue(button.queryAction().doAction(0))

    def press_until(self, button, appeared, what):
        """Presses `button` by its action until `appeared()` holds. Input that
        arrives before a new dialog has been on screen a moment is dropped, as
        a key press would be, so a press may need to be repeated."""
        def pressed():
            self.press(button)
            try:
                return wait_until(appeared, what, 1.0, between=pump)
            except AssertionError:
                return None
        return wait_until(pressed, what, 10, interval=0)

    def test_a_client_reads_and_drives_the_key_window(self):
        import pyatspi
        self.switch(True)
        app = self.start()
        frame = self.frame(app)
        states = frame.getState()
        for state in (pyatspi.STATE_SHOWING, pyatspi.STATE_VISIBLE, pyatspi.STATE_ENABLED):
            self.assertTrue(states.contains(state), pyatspi.stateToString(state))

        # The frame's extents are the window's on the screen; a Wayland
        # client is never told where its window is, and says (0, 0).
        window = app.window()
        x, y, width, height = self.x.geometry(window)
        if self.x.platform == "wayland":
            x, y = 0, 0
        box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual((box.x, box.y, box.width, box.height), (x, y, width, height))

        create = self.find(frame, pyatspi.ROLE_PUSH_BUTTON, "Create PrivateKey")
        self.assertIsNotNone(create)
        for state in (pyatspi.STATE_FOCUSABLE, pyatspi.STATE_FOCUSED, pyatspi.STATE_ENABLED):
            self.assertTrue(create.getState().contains(state), pyatspi.stateToString(state))
        button = create.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertTrue(x <= button.x and button.x + button.width <= x + width)
        self.assertTrue(y <= button.y and button.y + button.height <= y + height)

        events = []
        pyatspi.Registry.registerEventListener(events.append, "object:children-changed:add",
                                               "object:state-changed:focused")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, events.append,
                        "object:children-changed:add", "object:state-changed:focused")

        # The create button, pressed through its action: the key dialog
        # appears, is announced, and takes the focus.
        self.press(create)
        dialog = wait_until(lambda: self.find(frame, pyatspi.ROLE_DIALOG, "QZR Light Keys:"),
                            "the key dialog", 10, between=pump)
        self.assertTrue(dialog.getState().contains(pyatspi.STATE_MODAL))
        wait_until(lambda: any(e.type.startswith("object:children-changed:add") and
                               e.any_data and e.any_data.getRole() == pyatspi.ROLE_DIALOG
                               for e in events), "the dialog announced", 10, between=pump)
        copy = self.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Copy PrivateKey")
        wait_until(lambda: copy.getState().contains(pyatspi.STATE_FOCUSED), "focus in the dialog",
                   10, between=pump)
        self.assertFalse(create.getState().contains(pyatspi.STATE_ENABLED),
                         "the button beneath the dialog takes no presses")

        labels = [o for o in dialog if o.getRole() == pyatspi.ROLE_LABEL]
        texts = [label.queryText().getText(0, -1) for label in labels]
        self.assertEqual(len(texts), 2)
        private = texts[0].split("\n")
        public = texts[1].split("\n")
        self.assertEqual(private[:2], ["Private Key: ", ""])
        self.assertEqual(public[:2], ["Public Key: ", ""])
        self.assertRegex(private[2], r"^5[HJK][1-9A-HJ-NP-Za-km-z]{49}$")
        self.assertRegex(public[2], r"^QZ[1-9A-HJ-NP-Za-km-z]{50}$")
        self.assertEqual(labels[0].queryText().characterCount, len(texts[0]))

        # Copy through the action: the clipboard holds the same text, and the
        # confirmation is an alert.
        alert = self.press_until(copy, lambda: self.find(frame, pyatspi.ROLE_ALERT),
                                 "the confirmation")
        # Nobody has read the key yet: the alert says only that.
        self.assertEqual(alert.name, "Copy Successfully.")
        message = self.find(alert, pyatspi.ROLE_LABEL)
        self.assertEqual(message.queryText().getText(0, -1), "Copy Successfully.")
        # A read while the window has the input focus is no paste of the
        # user's: the alert says so. Neither the X server nor Wayland says
        # who asked (xclip, wl-paste).
        self.x.focus_window(window)
        self.assertEqual(self.x.clipboard(), private[2])
        warned = "Copy Successfully. Another program has kept a copy of the private key."
        wait_until(lambda: alert.name == warned, "the alert to tell of the read", 10,
                   between=pump)
        ok = self.find(alert, pyatspi.ROLE_PUSH_BUTTON, "OK")
        wait_until(lambda: ok.getState().contains(pyatspi.STATE_FOCUSED), "focus on the alert",
                   10, between=pump)

        # Closing the confirmation gives the focus back to the key dialog;
        # Tab there moves it, and each move is reported.
        self.press_until(ok, lambda: self.find(frame, pyatspi.ROLE_ALERT) is None,
                         "the confirmation gone")
        wait_until(lambda: copy.getState().contains(pyatspi.STATE_FOCUSED), "focus back",
                   10, between=pump)
        del events[:]
        self.x.key(window, "Tab")
        pubcopy = self.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Copy PubKey")
        wait_until(lambda: any(e.type == "object:state-changed:focused" and e.detail1 == 1 and
                               e.source.name == "Copy PubKey" for e in events),
                   "the focus event for Copy PubKey", 10, between=pump)
        self.assertTrue(pubcopy.getState().contains(pyatspi.STATE_FOCUSED))
        self.assertFalse(copy.getState().contains(pyatspi.STATE_FOCUSED))

        self.assertEqual(app.close(), (0, [], b""))

    def test_one_press_through_the_action_copies_in_the_dialog_it_opened(self):
        """A press through a button's action is a user's deliberate press,
        judged by when it came: in the key dialog that the action of
        "Create PrivateKey" opened, looked at a moment with no key or
        pointer event since, one action on "Copy PrivateKey" copies the key
        and says so, however long the program slept before it came."""
        import pyatspi
        self.switch(True)
        app = self.start()
        window = app.window()
        frame = self.frame(app)
        create = self.find(frame, pyatspi.ROLE_PUSH_BUTTON, "Create PrivateKey")
        self.x.open_dialog(window, lambda: self.press(create))
        dialog = wait_until(lambda: self.find(frame, pyatspi.ROLE_DIALOG, "QZR Light Keys:"),
                            "the key dialog", 10, between=pump)
        private = self.find(dialog, pyatspi.ROLE_LABEL).queryText().getText(0, -1).split("\n")[2]
        copy = self.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Copy PrivateKey")

        self.press(copy)
        alert = wait_until(lambda: self.find(frame, pyatspi.ROLE_ALERT), "the confirmation", 10,
                           between=pump)
        self.assertEqual(alert.name, "Copy Successfully.")
        self.assertEqual(self.x.clipboard(), private)
        self.assertEqual(app.close(), (0, [], b""))

    def test_first_words_are_the_window_then_its_focused_button(self):
        """What a screen reader that was listening before the program
        started hears, as it hears a GTK window: the frame activated, then
        (the window active by then) its focused button; and in the key
        dialog, the first Tab's focus move. Both ways a window gets the
        input focus: from the window manager once the program is on the
        accessibility bus, or before it joins."""
        import pyatspi
        kinds = ("window:activate", "object:state-changed:focused")
        rows = [  # name, accessibility on at start
            ("focused once it is on the bus", True),
            ("focused before it joins the bus", False),
        ]
        for name, on_at_start in rows:
            with self.subTest(name):
                self.switch(on_at_start)
                heard = []

                def listen(event, heard=heard):  # this row's list, whatever runs later
                    if event.type == "window:activate":
                        heard.append(("activate", event.source.name))
                    elif event.detail1 == 1:
                        heard.append(("focused", event.source.name))
                pyatspi.Registry.registerEventListener(listen, *kinds)
                self.addCleanup(pyatspi.Registry.deregisterEventListener, listen, *kinds)
                app = self.start()
                window = app.window()
                if on_at_start:
                    frame = self.frame(app)
                    self.x.focus_window(window)
                else:
                    self.x.focus_window(window)
                    self.switch(True)
                    frame = self.frame(app)
                try:
                    wait_until(lambda: len(heard) >= 2, "two events", 10, between=pump)
                except AssertionError:
                    self.fail(f"heard only {heard}")
                self.assertEqual(heard[:2], [("activate", TITLE), ("focused", "Create PrivateKey")])
                self.assertTrue(frame.getState().contains(pyatspi.STATE_ACTIVE))

                # The key dialog takes the focus; one Tab, once the dialog has
                # been on screen a moment, moves it and is heard.
                self.x.open_dialog(window, lambda: self.x.key(window, "Return"))
                wait_until(lambda: ("focused", "Copy PrivateKey") in heard, "focus in the dialog",
                           10, between=pump)
                del heard[:]
                self.x.key(window, "Tab")
                wait_until(lambda: heard, "the first Tab heard", 10, between=pump)
                self.assertEqual(heard, [("focused", "Copy PubKey")])
                self.assertEqual(app.close(), (0, [], b""))

    def test_off_it_stays_off_the_accessibility_bus_until_switched_on(self):
        self.switch(False)
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "trace")
            app = self.start(trace=trace)
            app.window()

            # The sign that it has asked and heard "off": its thread sleeps
            # in poll() on the bus and its own stop descriptor, a long
            # while at a time (never without a bound, never spinning), as
            # the appearance portal's thread does on its own.
            def asleep():
                with open(trace) as f:
                    log = f.read()
                # strace splits a call that another thread interrupts into
                # "eventfd2(... <unfinished ...>" and "<... eventfd2 resumed>) = N".
                stops = re.findall(r"eventfd2(?:\(.*\)| resumed>.*) += (\d+)", log)
                sleeping = {stop for stop in stops if re.search(
                    r"poll\(\[\{fd=\d+, events=POLLIN\}, \{fd=%s, events=POLLIN\}\], 2, "
                    r"[1-9]\d{3,}" % stop, log)}
                return len(sleeping) >= 2
            wait_until(asleep, "the watch asleep", 10, between=pump)
            paths = socket_paths(trace)
            self.assertIn(unix_path(self.session_address), paths)
            self.assertNotIn(unix_path(self.a11y_address), paths)

            # A screen reader switches accessibility on: the program joins.
            self.switch(True)
            self.frame(app)
            self.assertIn(unix_path(self.a11y_address), socket_paths(trace))
            self.assertEqual(app.close(), (0, [], b""))

    def test_without_a_session_bus_nothing_is_tried(self):
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "trace")
            app = self.start(bus=False, trace=trace)  # no bus address, no runtime folder
            self.assertEqual(app.close(), (0, [], b""))
            # The display server and libc's name service, nothing else.
            expected = self.x.server_sockets | {"/var/run/nscd/socket"}
            self.assertEqual(socket_paths(trace) - expected, set())
            # Nor is any library of the accessibility bus loaded.
            with open(trace) as f:
                opened = [line for line in f if "openat(" in line and
                          re.search(r"lib(dbus-1|atk|glib)", line)]
            self.assertEqual(opened, [])


class StandInAccessibilityBus(StandInPortal):
    """A private session bus whose org.a11y.Bus misbehaves
    (standins/standin_a11y_bus.py)."""

    script = "standin_a11y_bus.py"


class MisbehavingBus(Desktop):
    """Whatever a peer on the session bus does, closing the window ends the
    program within a second."""

    def test_closing_ends_the_program_within_a_second(self):
        cases = [
            # name, stand-in argument, the calls that show it is being asked
            ("owns org.a11y.Bus, never answers, says it changed every 0.5 s",
             "--silent", ["Get", "Get"]),
            ("says it is on, never gives the accessibility bus's address",
             "--no-address", ["Get", "Get", "GetAddress"]),
            # The bridge itself then waits on that socket, far longer than
            # a second: it is left behind when the window closes.
            ("gives an address where nothing ever answers",
             "--dead-address", ["Get", "Get", "GetAddress", "GetAddress"]),
        ]
        for name, mode, calls in cases:
            with self.subTest(name):
                x = self.session()
                bus = StandInAccessibilityBus(mode, session=x)
                self.addCleanup(bus.close)
                app = self.launch(x, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
                window = app.window()
                self.assertEqual(sorted(bus.wait_call() for _ in calls), sorted(calls))
                closed = time.monotonic()
                finished = app.close(window, timeout=30)
                self.assertLess(time.monotonic() - closed, 1.0)
                self.assertEqual(finished, (0, [], b""))

    def test_a_bridge_left_behind_is_not_torn_down_under(self):
        """A bridge thread stuck on its bus when the window closes is still
        inside GLib and libdbus: the program ends (0, within a second, no
        signal) without the teardown that exit() runs, here a preloaded
        library's destructor that says so on standard error. Without a
        thread left behind, the ending is the usual one, teardown and all."""
        cases = [  # name, stand-in argument, the calls that show it is being asked, stderr
            ("the bridge waits on a dead accessibility bus", "--dead-address",
             ["Get", "Get", "GetAddress", "GetAddress"], b""),
            ("never an address: nothing is left behind", "--no-address",
             ["Get", "Get", "GetAddress"], b"torn down\n"),
        ]
        for name, mode, calls, err in cases:
            for attempt in range(3):
                with self.subTest(name, attempt=attempt):
                    x = self.session()
                    bus = StandInAccessibilityBus(mode, session=x)
                    self.addCleanup(bus.close)
                    app = self.launch(x, env={"DBUS_SESSION_BUS_ADDRESS": bus.address,
                                              "LD_PRELOAD": os.path.abspath(TEARDOWN_MARK)})
                    window = app.window()
                    self.assertEqual(sorted(bus.wait_call() for _ in calls), sorted(calls))
                    closed = time.monotonic()
                    finished = app.close(window, timeout=30)
                    self.assertLess(time.monotonic() - closed, 1.0)
                    self.assertEqual(finished, (0, [], err))


if __name__ == "__main__":
    unittest.main()
