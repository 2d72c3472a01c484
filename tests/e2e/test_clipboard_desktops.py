"""End to end: the keys on the clipboard beside what a real desktop runs
with the program, from Debian's own packages: the clipboard managers
xfce4-clipman (which owns CLIPBOARD_MANAGER) and parcellite (which does
not), each reading every text that is copied, and GNOME's compositor mutter,
whose XWayland bridge copies every text selection into a cache of its own
and puts it back when its owner goes.

- A public key is handed over at exit, and the exit waits for the manager
  no longer than its answer (or the bound, for a manager that never
  answers).
- A private key is not left behind in the compositor's cache once the
  program has ended, for X clients or Wayland ones, whether the program ran
  under XWayland or as mutter's own Wayland client, however it was ended:
  by the user, by TERM through the loop, or by HUP or QUIT, which the
  signal watch ends with status 1 after 5 s, the loop still running.
- The program says so when another program has read the private key: the
  confirmation (an AT-SPI alert) does, or the key dialog once the
  confirmation is closed; a public key needs no such word.

Each manager and the compositor run in a throw-away home removed
afterwards (clipboard_desktops.py).
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clipboard_desktops as desktops  # noqa: E402
from deadline import wait_until  # noqa: E402
from signs import LINES  # noqa: E402
from test_clipboard import Session  # noqa: E402
from tools import XSELECTION  # noqa: E402
from xsession import Program, XSession  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
# The bound docs/clipboard.md gives the hand-over at exit, and how long
# after the manager's answer the program may take to end.
HANDOVER_BOUND = 2.0
AFTER_ANSWER = 0.5
# Margin for a loaded machine: a program scheduled late, xclose's own
# connection, the exit itself.
SLACK = 0.5
# How long a compositor is given to put a text back once its owner has
# gone; mutter does it within a few milliseconds.
RESTORE_LIMIT = 3.0
# Our own title bar's height, at scale 1; its close button is a square.
TITLE_BAR = 28


def needs(*programs):
    """Skips a test class on a machine without these programs
    (scripts/install-deps installs them)."""
    missing = [p for p in programs if shutil.which(p) is None and not os.path.exists(p)]
    return unittest.skipIf(missing, f"not installed: {', '.join(missing)}")


def kept_warning(name):
    return f"{name} has kept a copy of the private key."


# HUP and QUIT do not end the loop: the signal watch ends the program on
# its 5 s clock, with status 1 and the signal's line, as test_signals has
# it (accepted between 4.5 and 7 s).
WATCH_ENDS = (signal.SIGHUP, signal.SIGQUIT)


def ended_by_the_watch(test, process, sig, finish):
    """Sends `sig` and returns what `finish` says once the program has
    ended, its status and lines checked, and the watch's timing."""
    sent = time.monotonic()
    process.send_signal(sig)
    status, lines, errors = finish()
    elapsed = time.monotonic() - sent
    test.assertEqual((status, lines), (1, [LINES[sig]]), "the watch's ending")
    test.assertTrue(4.5 <= elapsed <= 7, f"ended {elapsed:.2f} s after {sig.name}")
    return errors


def manager_answer(env, limit=HANDOVER_BOUND + 1.0):
    """When the clipboard manager on env's display answers a request to
    save the clipboard, in seconds, or None when it never does."""
    done = subprocess.run([XSELECTION, "save", "a text to save", str(limit)], env=env,
                          capture_output=True, text=True, timeout=limit + 10, check=True)
    words = done.stdout.split()
    return float(words[1]) if words[0] == "answered" else None


class OnDesktop(Session):
    """test_clipboard's helpers, with real managers started on the test's
    display."""

    def start_manager(self, kind):
        manager = kind(self.x.env)
        self.addCleanup(manager.stop)
        return manager

    def close_timed(self):
        closed = time.monotonic()
        result = self.finish()
        return result, time.monotonic() - closed


@needs("xfce4-clipman")
class Handover(OnDesktop):
    def test_a_public_key_is_handed_to_xfce4_clipman_without_a_needless_wait(self):
        manager = self.start_manager(desktops.Clipman)
        # Whether and when this manager answers a request to save is its
        # own behaviour; the program's exit is bound to it.
        answer = manager_answer(self.x.env)
        bound = HANDOVER_BOUND if answer is None else min(answer + AFTER_ANSWER,
                                                           HANDOVER_BOUND)
        self.start_app()
        self.copy_private()
        public = self.then_copy_public()
        result, elapsed = self.close_timed()
        said = "never answers" if answer is None else f"answers after {answer:.3f} s"
        print(f"\nxfce4-clipman {said}; closing to exit took {elapsed:.2f} s", file=sys.stderr)
        self.assertEqual(result, (0, [], b""))
        self.assertLess(elapsed, bound + SLACK,
                        f"the exit took {elapsed:.2f} s; xfce4-clipman {said}")
        # It serves the public key now (ours is gone), whether it saved it
        # on request or took the copy it read when the key was copied.
        self.assertEqual(wait_until(self.x.clipboard, "a text on the clipboard", 5), public)
        self.assertIsNotNone(desktops.selection_owner(self.x.env, "CLIPBOARD"))


@needs("mutter", "Xwayland", "wl-paste", "xdpyinfo")
class CompositorCache(OnDesktop):
    """mutter 43's clipboard cache: what an X client (xclip on its public
    display) and a Wayland client (wl-paste, once the seat has a keyboard)
    find on the clipboard after the program has ended."""

    def setUp(self):
        pass  # each row starts a compositor of its own

    def after_exit(self):
        """(what xclip reads, what wl-paste reads) once the compositor has
        had its chance to put a text back."""
        try:
            read = wait_until(self.x.clipboard, "a text back on the clipboard", RESTORE_LIMIT)
        except AssertionError:
            read = None
        keyboard = desktops.MutterInput(self.x.mutter)
        try:
            status, pasted = desktops.wl_paste(self.x.mutter)
        finally:
            keyboard.close()
        return read, (pasted if status == 0 else None)

    def test_what_is_left_on_the_clipboard_after_the_program(self):
        def private():
            return self.copy_private(), None

        def public():
            return self.copy_private(), self.then_copy_public()

        rows = [  # name, what is copied last, the watch's signal if it ends it, whether it stays
            ("the private key goes with the program", private, None, False),
            ("the private key goes, HUP", private, signal.SIGHUP, False),
            ("the private key goes, QUIT", private, signal.SIGQUIT, False),
            ("the public key stays, as today", public, None, True),
        ]
        for name, copy, watch_signal, stays in rows:
            with self.subTest(name):
                # Each row on a compositor of its own, ended with the row.
                self.x = desktops.MutterSession()
                try:
                    self.start_app()
                    try:
                        self.left_after_exit(copy, watch_signal, stays)
                    finally:
                        self.app.stop()
                finally:
                    self.x.close()

    def left_after_exit(self, copy, watch_signal, stays):
        private_key, public_key = copy()
        if watch_signal:
            errors = ended_by_the_watch(self, self.app.process, watch_signal,
                                        lambda: self.app.finish(timeout=15))
            self.assertEqual(errors, b"")
        else:
            self.assertEqual(self.app.close(self.win, timeout=15), (0, [], b""))
        read, pasted = self.after_exit()
        if stays:
            self.assertEqual((read, pasted), (public_key, public_key),
                             "(xclip on mutter's X display, wl-paste on its Wayland display)")
        else:
            kept = [where for where, text in [("xclip on its X display", read),
                                              ("wl-paste on its Wayland display", pasted)]
                    if text == private_key]
            self.assertEqual(kept, [], "mutter still serves the private key after the program "
                                       "ended")


@needs("mutter", "Xwayland", "wl-paste", "xdpyinfo")
class NativeCompositorCache(unittest.TestCase):
    """The same cache with the program as mutter's own Wayland client (no
    X display): what wl-paste finds once the program has ended, however the
    user ended it. Keys and clicks come through mutter's RemoteDesktop seat,
    the signs from the program's protocol log (clipboard_desktops.py)."""

    def test_what_is_left_on_the_clipboard_after_the_program(self):
        def alt_f4(app):
            app.input.ask("key", desktops.KEYS["Alt"], desktops.KEYS["F4"])

        def close_button(app):
            app.click(app.width() - TITLE_BAR // 2, TITLE_BAR // 2)

        def terminate(app):
            app.process.send_signal(signal.SIGTERM)

        rows = [  # name, the key copied last, how it is ended (or the watch's signal), whether it stays
            ("the private key goes, Alt+F4", PRIVATE, alt_f4, False),
            ("the private key goes, the close button", PRIVATE, close_button, False),
            ("the private key goes, TERM", PRIVATE, terminate, False),
            ("the private key goes, HUP", PRIVATE, signal.SIGHUP, False),
            ("the private key goes, QUIT", PRIVATE, signal.SIGQUIT, False),
            ("the public key stays, as today", PUBLIC, alt_f4, True),
        ]
        for name, key, end, stays in rows:
            with self.subTest(name):
                app = desktops.NativeProgram()
                try:
                    self.left_after_exit(app, key, end, stays)
                finally:
                    app.close()

    def left_after_exit(self, app, key, end, stays):
        app.open_dialog("Return")
        app.copy("Return", "the private key")
        copied = app.paste()
        self.assertTrue(copied and len(copied) == 51 and copied.startswith("5"), copied)
        if key == PUBLIC:
            app.key("Return")  # OK: the key dialog again
            app.key("Tab")
            app.copy("space", "the public key")
            copied = app.paste()
            self.assertTrue(copied and copied.startswith("QZ"), copied)
        if end in WATCH_ENDS:
            errors = ended_by_the_watch(self, app.process, end, app.finish)
        else:
            end(app)
            status, _, errors = app.finish()
            self.assertEqual(status, 0, "the exit")
        self.assertEqual(errors, [], "standard error beside the protocol log")
        status, pasted = desktops.wl_paste(app.mutter)
        if stays:
            self.assertEqual(pasted, copied)
        else:
            # Not the key itself in a failure's words.
            self.assertFalse(pasted == copied, "mutter still serves the private key after the "
                                               "program ended")


def pump():
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


@needs("xfce4-clipman", "parcellite", LAUNCHER)
class KeptACopy(unittest.TestCase):
    """The confirmation says when another program has read the private key
    while the window had the focus, and says nothing when none did. Read as a
    screen reader reads it: the alert's name over AT-SPI, on a private
    session bus with the accessibility bus launcher on it."""

    @classmethod
    def setUpClass(cls):
        cls.x = XSession()
        cls.addClassCleanup(cls.x.close)
        cls.sandbox = desktops.Sandbox()
        cls.addClassCleanup(cls.sandbox.close)
        cls.bus = desktops.SessionBus(cls.sandbox)
        cls.addClassCleanup(cls.bus.close)
        env = {**cls.sandbox.env, "DISPLAY": cls.x.display,
               "DBUS_SESSION_BUS_ADDRESS": cls.bus.address,
               # The launcher keeps IsEnabled in GSettings: in memory, with no
               # dconf service on this bus.
               "GSETTINGS_BACKEND": "memory"}
        cls.launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(desktops.stop, cls.launcher)
        # pyatspi finds the accessibility bus through these, as Orca does;
        # it reads them once, when first imported.
        saved = dict(os.environ)
        cls.addClassCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(DISPLAY=cls.x.display, HOME=cls.sandbox.env["HOME"],
                          DBUS_SESSION_BUS_ADDRESS=cls.bus.address)
        import dbus
        bus = dbus.bus.BusConnection(cls.bus.address)
        wait_until(lambda: bus.name_has_owner("org.a11y.Bus"), "the accessibility bus", 10)
        dbus.Interface(bus.get_object("org.a11y.Bus", "/org/a11y/bus"),
                       "org.freedesktop.DBus.Properties").Set("org.a11y.Status", "IsEnabled",
                                                              dbus.Boolean(True))
        bus.close()

    def frame(self, app):
        import pyatspi

        def find():
            for application in pyatspi.Registry.getDesktop(0):
                try:
                    if application is not None and application.get_process_id() == app.pid:
                        for child in application:
                            if child.getRole() == pyatspi.ROLE_FRAME:
                                return child
                except Exception:  # an application that went away meanwhile
                    continue
            return None
        return wait_until(find, "the frame on the accessibility bus", 10, between=pump)

    def alert_name(self, frame):
        import pyatspi
        alert = pyatspi.findDescendant(frame, lambda o: o.getRole() == pyatspi.ROLE_ALERT)
        return alert.name if alert is not None else None

    def test_the_confirmation_says_a_program_has_kept_the_private_key(self):
        # Read while the window has the focus. No reader is named: the
        # server never says who asked (see x11_clipboard.h).
        kept = "Copy Successfully. " + kept_warning("Another program")
        rows = [  # name, manager, a reader after the copy, the key copied, what the alert says
            ("xfce4-clipman", desktops.Clipman, None, PRIVATE, kept),
            ("parcellite", desktops.Parcellite, None, PRIVATE, kept),
            ("no manager", None, None, PRIVATE, "Copy Successfully."),
            # A public key is no secret: nothing to warn of.
            ("xfce4-clipman, the public key", desktops.Clipman, None, PUBLIC,
             "Copy Successfully."),
            ("a paste, the focus elsewhere", None, self.paste, PRIVATE, "Copy Successfully."),
            # No user pastes as often; too many to ask about each.
            ("reads faster than anyone pastes, the focus elsewhere", None, self.reads_in_a_burst,
             PRIVATE, kept),
            ("a read after many refused requests", None, self.read_after_refusals, PRIVATE,
             kept),
            ("a read through another client's window", None, self.read_through_another,
             PRIVATE, kept),
        ]
        for name, kind, reader, key, said in rows:
            with self.subTest(name):
                # A row that fails leaves nothing running into the next.
                manager = kind(self.x.env) if kind else None
                try:
                    app = Program(self.x, env={"DBUS_SESSION_BUS_ADDRESS": self.bus.address})
                    try:
                        self.confirmation_says(app, manager, reader, key, said)
                    finally:
                        app.stop()
                finally:
                    if manager:
                        manager.stop()

    def paste(self, window, private):
        self.assertEqual(self.x.paste(window), private)

    def reads_in_a_burst(self, window, private):
        with self.x.focus_away(window):
            self.assertEqual(self.x.run(XSELECTION, "burst", "32", "UTF8_STRING").stdout,
                             "served 32\n")

    def read_after_refusals(self, window, private):
        """Requests that get no key, each from a window of its own, then one
        that gets it."""
        done = self.x.run(XSELECTION, "refused", "32", "UTF8_STRING")
        self.assertEqual(done.stdout.splitlines(), ["refused"] * 32 + [f"UTF8_STRING {private}"])

    def read_through_another(self, window, private):
        """A reader that names another client's window as the requestor (an
        xclip serving the SECONDARY selection) and reads the key there."""
        other = subprocess.Popen(["xclip", "-i", "-selection", "secondary", "-quiet"],
                                 env=self.x.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            other.stdin.close()  # its text, empty

            def owner():
                words = self.x.run(XSELECTION, "owner", "SECONDARY").stdout.split()
                return words[1] if words[1] != "none" else None
            window = wait_until(owner, "xclip to own SECONDARY", 10)
            self.assertEqual(self.x.run(XSELECTION, "into", window, "UTF8_STRING").stdout,
                             f"UTF8_STRING {private}\n")
        finally:
            desktops.stop(other)

    def confirmation_says(self, app, manager, reader, key, said):
        window = app.window()
        frame = self.frame(app)
        self.x.focus_window(window)
        self.x.wait_focus(window)
        # Create, then the key's copy button, once the dialog is seen;
        # nothing of the test's own reads the clipboard meanwhile.
        dialog = self.x.key_to_dialog(window, "Return")
        if key == PUBLIC:
            self.x.key(window, "Tab")
            self.x.wait_focus(window, away_from=(dialog,))
        self.x.key(window, "Return")
        first = wait_until(lambda: self.alert_name(frame), "the confirmation", 10, between=pump)
        self.assertTrue(first.startswith("Copy Successfully."), first)
        if manager:
            # The manager has read it: its history holds it.
            text = key_text(frame, key)
            wait_until(lambda: manager.history_files(text), f"{manager.name} to keep the key",
                       10, between=pump)
        if reader:
            reader(window, key_text(frame, key))
        if said != "Copy Successfully.":
            try:
                wait_until(lambda: self.alert_name(frame) == said, repr(said), 5, between=pump)
                heard = said
            except AssertionError:
                heard = self.alert_name(frame)
            self.assertEqual(heard, said, "the confirmation's words once the key was read")
        else:
            # The name stays as it is for a second (the span watched, not
            # a wait for anything), once whoever reads the key has read it.
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                pump()
                self.assertEqual(self.alert_name(frame), said)
                time.sleep(0.05)
        self.assertEqual(app.close(window, timeout=15)[0], 0)


    def test_the_key_dialog_tells_of_a_read_after_the_confirmation(self):
        app = Program(self.x, env={"DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        self.addCleanup(app.stop)
        window = app.window()
        frame = self.frame(app)
        self.x.focus_window(window)
        main = self.x.wait_focus(window)
        dialog = self.x.key_to_dialog(window, "Return")
        self.x.key_to_dialog(window, "Return")  # Copy PrivateKey: the confirmation
        self.assertEqual(wait_until(lambda: self.alert_name(frame), "the confirmation", 10,
                                    between=pump), "Copy Successfully.")
        self.x.key(window, "Return")  # OK
        self.x.wait_focus(window, at=dialog, away_from=(main,))
        wait_until(lambda: self.alert_name(frame) is None, "the confirmation gone", 10,
                   between=pump)
        # Only now does a manager read the key, with the key dialog in front.
        manager = desktops.Parcellite(self.x.env, kept=key_text(frame, PRIVATE))
        self.addCleanup(manager.stop)
        said = kept_warning("Another program")
        try:
            wait_until(lambda: said in dialog_words(frame), repr(said), 5, between=pump)
        except AssertionError:
            pass
        self.assertIn(said, dialog_words(frame), "the key dialog's words beside the keys, "
                                                 "though parcellite has read the private key")
        self.assertEqual(app.close(window, timeout=15)[0], 0)


PRIVATE, PUBLIC = 0, 1  # the key dialog's labels, in order


def dialog_words(frame):
    """The texts of the key dialog's labels other than the two keys', over
    AT-SPI."""
    import pyatspi
    dialog = pyatspi.findDescendant(frame, lambda o: o.getRole() == pyatspi.ROLE_DIALOG)
    texts = [o.queryText().getText(0, -1) for o in dialog if o.getRole() == pyatspi.ROLE_LABEL]
    return [t for t in texts if not t.startswith(("Private Key:", "Public Key:"))]


def key_text(frame, key):
    """A key's text in the key dialog, read over AT-SPI as a screen reader
    reads it: the label's third line."""
    import pyatspi
    dialog = pyatspi.findDescendant(frame, lambda o: o.getRole() == pyatspi.ROLE_DIALOG)
    labels = [o for o in dialog if o.getRole() == pyatspi.ROLE_LABEL]
    return labels[key].queryText().getText(0, -1).split("\n")[2]


if __name__ == "__main__":
    unittest.main()
