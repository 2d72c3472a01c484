"""End to end: the program's own CLIPBOARD owner, read with xclip, handing
over to a stand-in clipboard manager at exit, what a hostile client on the
display can do to it, what a paste leaves in the program's memory, and the
guard on input to a dialog nobody has seen yet."""
import os
import signal
import subprocess
import sys
import time
import unittest

from lines import Lines
from signs import resident_kib
from tools import KEEP_DUMPABLE, SLOW_OWNER, SLOW_TIME, XCLIPMANAGER, XHOSTILE, XSELECTION
from xsession import LOOK_AT_DIALOG, Desktop

HINT = "x-kde-passwordManagerHint"
PLAIN_TARGETS = {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT"}


class Session(Desktop):
    def setUp(self):
        self.x = self.session()

    def start_manager(self, *args):
        manager = subprocess.Popen([XCLIPMANAGER, *args], env=self.x.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (manager.kill(), manager.wait(), manager.stdout.close(),
                                 manager.stderr.close()))
        lines = Lines(manager.stdout)
        self.assertEqual(lines.wait_for(1)[1], "ready")
        return lines

    def start_app(self, preload=None):
        env = {"LD_PRELOAD": os.path.abspath(preload)} if preload else None
        self.app = self.launch(self.x, env=env)
        self.win = self.app.window()
        self.main = self.x.wait_focus(self.win)  # the first frame is on screen

    def finish(self):
        """Closes the window like a user: (status, lines written, stderr)."""
        return self.app.close(self.win, timeout=15)

    def wait_clipboard(self, length):
        """The clipboard's text once it has `length` characters, pasted as
        the user pastes it (see XSession.paste)."""
        return self.x.wait_until(lambda: (c := self.x.paste(self.win)) and len(c) == length and c,
                                 what=f"a {length}-character clipboard")

    def copy_private(self):
        """From the main window: creates a pair and copies the private key;
        leaves the confirmation open. Returns the key text."""
        self.keyDialog = self.x.key_to_dialog(self.win, "Return")
        self.confirmation = self.x.key_to_dialog(self.win, "Return")
        return self.wait_clipboard(51)

    def then_copy_public(self):
        """From the confirmation over the key dialog: OK, then "Copy PubKey".
        Returns the key text."""
        self.x.key(self.win, "Return", "Tab")
        self.x.wait_focus(self.win, away_from=(self.confirmation, self.keyDialog))
        self.x.key_to_dialog(self.win, "space")
        return self.wait_clipboard(52)

    def xclip(self, target=None):
        """xclip's status and output for `target`, pasting as the user does
        (see XSession.paste)."""
        args = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
        with self.x.focus_away(self.win):
            done = self.x.run(*args, check=False)
        return done.returncode, done.stdout

    def ping(self, lines):
        """Returns every line of the manager once it has handled all that
        was sent to it before."""
        count = len(lines.lines)
        self.x.run("xprop", "-root", "-f", "XCLIPMANAGER_PING", "8s", "-set",
                   "XCLIPMANAGER_PING", str(count))
        # Lines the manager was still writing may come before the answer.
        while True:
            count += 1
            if lines.wait_for(count)[1] == "ping":
                return lines.texts()


class Targets(Session):
    def test_the_private_key_is_plain_text_marked_secret(self):
        self.start_app()
        private = self.copy_private()
        cases = [(None, private), ("UTF8_STRING", private), ("STRING", private),
                 ("TEXT", private), (HINT, "secret")]
        for target, want in cases:
            with self.subTest(target=target):
                self.assertEqual(self.xclip(target), (0, want), "exactly the text, no newline")
        status, targets = self.xclip("TARGETS")
        self.assertEqual(status, 0)
        self.assertEqual(set(targets.split()), PLAIN_TARGETS | {HINT})
        for unknown in ["image/png", "COMPOUND_TEXT", "text/uri-list"]:
            with self.subTest(refused=unknown):
                self.assertEqual(self.xclip(unknown)[1], "")
                self.assertNotEqual(self.xclip(unknown)[0], 0)
        # No clipboard manager runs: the exit neither waits nor says anything.
        self.assertEqual(self.finish(), (0, [], b""))

    def test_the_public_key_replaces_it_as_plain_text_only(self):
        self.start_app()
        self.copy_private()
        public = self.then_copy_public()
        for target in [None, "UTF8_STRING", "STRING", "TEXT"]:
            with self.subTest(target=target):
                self.assertEqual(self.xclip(target), (0, public))
        status, targets = self.xclip("TARGETS")
        self.assertEqual((status, set(targets.split())), (0, PLAIN_TARGETS))
        self.assertNotEqual(self.xclip(HINT)[0], 0, "the secret mark went with the secret")
        self.assertEqual(self.finish(), (0, [], b""))

    def test_odd_and_hostile_requests_get_refusals_never_more_text(self):
        self.start_app()
        private = self.copy_private()
        status, stamp = self.xclip("TIMESTAMP")
        self.assertEqual(status, 0)
        acquired = int(stamp)
        cases = [
            ("MULTIPLE answers each pair; what it cannot serve gets property None",
             ["multiple", "UTF8_STRING", "image/png", "MULTIPLE", HINT, "STRING"],
             [f"UTF8_STRING {private}", "image/png refused", "MULTIPLE refused",
              f"{HINT} secret", f"STRING {private}"]),
            ("a MULTIPLE whose pair list is no atom list", ["badmultiple"], ["refused"]),
            ("a request stamped before the copy took the clipboard",
             ["at", str(acquired - 1), "UTF8_STRING"], ["UTF8_STRING refused"]),
            ("a request stamped at the copy", ["at", str(acquired), "UTF8_STRING"],
             [f"UTF8_STRING {private}"]),
            ("an obsolete request without a property", ["noproperty", "UTF8_STRING"],
             [f"UTF8_STRING {private}"]),
            ("MULTIPLE without a property", ["noproperty", "MULTIPLE"], ["MULTIPLE refused"]),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                done = self.x.run(XSELECTION, *args)
                self.assertEqual(done.stdout.splitlines(), want)
        # Requestors that are gone before the answer: the errors that causes
        # stay with the clipboard's connection.
        for _ in range(20):
            self.x.run(XSELECTION, "vanish", "UTF8_STRING")
        self.assertEqual(self.xclip(), (0, private), "still served")
        self.assertEqual(self.finish(), (0, [], b""))

    def test_the_clipboard_thread_sleeps_at_rest(self):
        self.start_app()
        self.copy_private()
        task = self.x.wait_until(lambda: clipboard_task(self.app.pid), what="the clipboard thread")

        def sample():
            with open(os.path.join(task, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return fields[0], int(fields[11]) + int(fields[12])  # state, utime + stime

        # Straight after the copy the thread may still be runnable, waiting
        # for a core on a busy machine: the idle second starts once it sleeps.
        self.x.wait_until(lambda: sample()[0] == "S", what="the clipboard thread asleep")
        _, before = sample()
        time.sleep(1.0)  # the span measured, not a wait for anything
        state, after = sample()
        self.assertEqual(state, "S")
        self.assertLessEqual(after - before, 2, "clock ticks used in one idle second")
        self.assertEqual(self.finish(), (0, [], b""))


def clipboard_task(pid):
    root = f"/proc/{pid}/task"
    for tid in os.listdir(root):
        with open(os.path.join(root, tid, "comm")) as f:
            if f.read().strip() == "clipboard":
                return os.path.join(root, tid)
    return None


class Handover(Session):
    def test_a_public_key_outlives_the_program_through_the_manager(self):
        lines = self.start_manager()
        self.start_app()
        self.copy_private()
        public = self.then_copy_public()
        closed = time.monotonic()
        self.assertEqual(self.finish(), (0, [], b""))
        elapsed = time.monotonic() - closed
        # The manager's answer ends the wait: the exit does not sit out the
        # two seconds a silent manager gets.
        self.assertLess(elapsed, 1.5, f"closing took {elapsed:.2f} s")
        texts = self.ping(lines)
        self.assertEqual(texts[:4], ["ready", "asked SAVE_TARGETS",
                                     "targets " + " ".join(["TARGETS", "TIMESTAMP", "MULTIPLE",
                                                            "UTF8_STRING", "TEXT", "STRING"]),
                                     "save-list UTF8_STRING STRING TEXT"])
        self.assertEqual(texts[4:], [f"saved UTF8_STRING {public}", f"saved STRING {public}",
                                     f"saved TEXT {public}", "ping"])
        self.assertEqual(self.xclip(), (0, public), "the manager serves it now")

    def test_a_private_key_goes_with_the_program(self):
        # The public key first: the private one replaces it, and nothing of
        # either is handed over.
        lines = self.start_manager()
        self.start_app()
        self.copy_private()
        self.then_copy_public()
        self.x.key(self.win, "Return", "Tab", "Tab")  # OK, then on to Copy PrivateKey
        self.x.wait_focus(self.win, at=self.keyDialog)
        self.x.key_to_dialog(self.win, "Return")
        self.wait_clipboard(51)
        self.assertEqual(self.finish(), (0, [], b""))
        self.assertEqual(self.ping(lines), ["ready", "ping"])
        self.assertIsNone(self.x.clipboard(), "nothing owns the clipboard any more")

    def test_a_text_another_client_took_over_is_not_handed_over(self):
        lines = self.start_manager()
        self.start_app()
        self.copy_private()
        self.then_copy_public()
        # xclip takes the selection and serves it from the background.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"someone else's text",
                       env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=10)
        self.x.wait_until(lambda: self.x.clipboard() == "someone else's text",
                          what="the other client's text")
        self.assertEqual(self.finish(), (0, [], b""))
        self.assertEqual(self.ping(lines), ["ready", "ping"])
        self.assertEqual(self.x.clipboard(), "someone else's text")

    def test_a_manager_that_never_answers_holds_the_exit_for_two_seconds_at_most(self):
        lines = self.start_manager("mute")
        self.start_app()
        self.copy_private()
        self.then_copy_public()
        closed = time.monotonic()
        self.assertEqual(self.finish(), (0, [], b""))
        elapsed = time.monotonic() - closed
        self.assertEqual(self.ping(lines), ["ready", "asked SAVE_TARGETS", "ping"])
        self.assertLess(elapsed, 2.0 + 3.0, f"the exit took {elapsed:.2f} s")


def pieces_in_memory(pid, pieces):
    """(region, offset) of every piece found in the readable memory of the
    process."""
    found = []
    with open(f"/proc/{pid}/maps") as f:
        regions = f.read().splitlines()
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in regions:
            fields = line.split()
            if not fields[1].startswith("r"):
                continue
            start, end = (int(a, 16) for a in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else "anonymous"
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue  # [vvar] and the like
            for piece in pieces:
                at = data.find(piece)
                if at >= 0:
                    found.append((name, hex(start + at)))
    return found


class Hostile(Session):
    """What any client on the display may do to the owner."""

    def hostile(self, *args):
        done = self.x.run(XHOSTILE, *args, timeout=60)
        return int(done.stdout.split()[1])

    def close_timed(self):
        closed = time.monotonic()
        result = self.finish()
        return result, time.monotonic() - closed

    def test_a_destroyed_owner_window_is_replaced_and_the_next_copy_works(self):
        self.start_app()
        self.copy_private()
        self.hostile("destroy")
        self.x.wait_until(lambda: self.x.clipboard() is None, what="the owner to be gone")
        self.x.key(self.win, "Return")  # OK on the confirmation
        self.x.wait_focus(self.win, at=self.keyDialog)
        self.x.key_to_dialog(self.win, "Return")  # Copy PrivateKey again
        self.assertTrue(self.wait_clipboard(51).startswith("5"))
        result, elapsed = self.close_timed()
        self.assertEqual(result, (0, [], b""))
        self.assertLess(elapsed, 5.0, f"closing took {elapsed:.2f} s")

    def test_a_flood_of_forged_clears_changes_nothing(self):
        self.start_app()
        private = self.copy_private()
        before = resident_kib(self.app.pid)
        sent = self.hostile("clears", "1")
        self.assertEqual(self.xclip(), (0, private), "a forged clear took the text")
        grown = resident_kib(self.app.pid) - before
        # A second flood while the user copies the public key and closes.
        flood = subprocess.Popen([XHOSTILE, "clears", "3"], env=self.x.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (flood.poll() is None and flood.kill(), flood.wait()))
        copying = time.monotonic()
        public = self.then_copy_public()
        copied = time.monotonic() - copying
        self.assertEqual(self.xclip(), (0, public))
        result, elapsed = self.close_timed()
        self.assertEqual(result, (0, [], b""))
        print(f"\n{sent} forged clears in 1 s: resident memory grew {grown} KiB; "
              f"under a flood a copy took {copied:.2f} s, closing {elapsed:.2f} s",
              file=sys.stderr)
        self.assertLess(grown, 32 * 1024, "KiB of memory grown in the flood")
        self.assertLess(copied, 5.0, f"the copy took {copied:.2f} s")
        self.assertLess(elapsed, 5.0, f"closing took {elapsed:.2f} s")

    def test_a_request_flood_holds_neither_the_exit_nor_memory(self):
        # A public key on the clipboard and a manager running: the exit hands
        # the key over, which a flood must not stretch past its bound.
        cases = [("the window closed", lambda: self.x.close_window(self.win), []),
                 ("TERM", lambda: self.app.send_signal(signal.SIGTERM), ["terminated"])]
        for name, end, lines in cases:
            with self.subTest(name):
                self.x = self.session()
                self.start_manager()
                self.start_app()
                self.copy_private()
                self.then_copy_public()
                flood = subprocess.Popen([XHOSTILE, "targets", "60"], env=self.x.env,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda f=flood: (f.poll() is None and f.kill(), f.wait(),
                                                 f.stdout.close()))
                self.assertEqual(Lines(flood.stdout).wait_for(1)[1], "flooding")
                before = resident_kib(self.app.pid)
                time.sleep(1.0)  # the span measured, not a wait for anything
                grown = resident_kib(self.app.pid) - before
                ended = time.monotonic()
                end()
                try:
                    result = self.app.finish(timeout=10)
                except subprocess.TimeoutExpired:
                    result = ("still running 10 s later", resident_kib(self.app.pid))
                elapsed = time.monotonic() - ended
                print(f"\n{name} under a TARGETS flood: resident memory grew {grown} KiB in "
                      f"1 s, the program ended {elapsed:.2f} s later", file=sys.stderr)
                self.assertEqual(result, (0, lines, b""))
                self.assertLess(elapsed, 2.0 + 2.0, "s from the end asked to the exit")
                self.assertLess(grown, 16 * 1024, "KiB of memory grown in 1 s of the flood")

    def test_a_window_destroyed_while_a_copy_asks_the_time_is_replaced(self):
        # The preload holds each copy's question for the server's time and
        # says so on standard error; what the burst sends meanwhile (more
        # requests than are kept, then our window's destruction) is read
        # while the copy waits for that answer.
        self.start_app(preload=SLOW_TIME)
        told = Lines(self.app.process.stderr)
        self.copy_private()
        self.assertEqual(told.wait_for(1)[1], "holding the time probe")
        self.x.key(self.win, "Return")  # OK on the confirmation
        self.x.wait_focus(self.win, at=self.keyDialog)
        self.x.key(self.win, "Return")  # Copy PrivateKey again
        told.wait_for(2)
        self.hostile("burst", "4000")
        # That copy fails (its window went under it) and says so.
        failed = self.x.wait_focus(self.win, away_from=(self.keyDialog,))
        self.assertIsNone(self.x.clipboard())
        time.sleep(LOOK_AT_DIALOG)
        self.x.key(self.win, "Return")
        self.x.wait_focus(self.win, at=self.keyDialog)
        self.assertNotEqual(failed, self.keyDialog)
        self.x.key(self.win, "Return")  # and again: this one works
        told.wait_for(3)
        self.assertTrue(self.wait_clipboard(51).startswith("5"), "the next copy failed")
        self.assertEqual(self.app.close(self.win, timeout=15)[:2], (0, []))

    def test_requests_that_name_the_wrong_window_get_nothing(self):
        self.start_app()
        private = self.copy_private()
        cases = [("forged, naming the root window", ["forge", "root"]),
                 ("forged, naming a window that does not exist", ["forge", "missing"]),
                 ("sent by the server, naming the root window", ["request", "root"])]
        for name, args in cases:
            for target in ["UTF8_STRING", "TEXT", "MULTIPLE"]:
                with self.subTest(name, target=target):
                    self.hostile(*args, target)
                    # Requests are served in order: once xclip has its
                    # answer, the hostile one has been dealt with.
                    self.assertEqual(self.xclip(), (0, private))
                    root = self.x.run("xprop", "-root").stdout
                    self.assertNotIn("XHOSTILE_LOOT", root)
        self.assertEqual(self.finish(), (0, [], b""))
        self.assertNotIn(private[:12], self.x.run("xprop", "-root").stdout)


class SlowServer(Session):
    """A server that takes seconds to confirm a copy (the preload holds the
    clipboard thread's last question for 3 s): the window goes on drawing
    meanwhile, and says the copy worked only once it has."""

    def test_the_window_answers_while_a_copy_waits_for_the_server(self):
        self.start_app(preload=SLOW_OWNER)
        keyDialog = self.x.key_to_dialog(self.win, "Return")
        # Copy PrivateKey, then at once on to the next button. A frame that
        # waited for the copy would show the confirmation first, and the
        # Tab, typed ahead of it, would be dropped.
        self.x.key(self.win, "Return", "Tab")
        moved = self.x.wait_focus(self.win, away_from=(keyDialog,))
        self.assertIsNone(self.x.clipboard(), "the copy is still waiting for the server")
        self.x.key(self.win, "shift+Tab")
        self.x.wait_focus(self.win, at=keyDialog)
        self.assertIsNone(self.x.clipboard(), "the copy is still waiting for the server")
        # Then the answer: the text is on the clipboard, and the
        # confirmation opens over the key dialog with the focus on its OK.
        private = self.x.wait_until(lambda: (c := self.x.paste(self.win)) and len(c) == 51 and c,
                                    timeout=10, what="the private key on the clipboard")
        confirmation = self.x.wait_focus(self.win, away_from=(keyDialog, moved))
        time.sleep(LOOK_AT_DIALOG)
        self.x.key(self.win, "Return")  # OK
        self.x.wait_focus(self.win, at=keyDialog)
        self.assertNotEqual(confirmation, keyDialog)
        self.assertEqual(self.xclip(), (0, private))
        self.assertEqual(self.finish(), (0, [], b""))

    def test_an_answer_for_a_closed_dialog_confirms_nothing_over_the_next(self):
        self.start_app(preload=SLOW_OWNER)
        first = self.x.key_to_dialog(self.win, "Return")
        # Where the focus shows on "Copy PubKey"; the next key's dialog is
        # laid out alike.
        self.x.key(self.win, "Tab")
        pubkey = self.x.wait_focus(self.win, away_from=(first,))
        self.x.key(self.win, "shift+Tab")
        self.x.wait_focus(self.win, at=first)
        # Copy PrivateKey, then OK on the dialog and a new key, all while
        # the server has not yet answered the copy.
        self.x.key(self.win, "Return", "Tab", "Tab", "Return")
        self.x.wait_focus(self.win, at=self.main)
        second = self.x.key_to_dialog(self.win, "Return", before=self.main)
        self.assertEqual(second, first)
        private = self.x.wait_until(lambda: (c := self.x.clipboard()) and len(c) == 51 and c,
                                    timeout=10, what="the first private key on the clipboard")
        # A confirmation over the second dialog has one button and keeps
        # the focus on it; the second dialog's focus walks on.
        self.x.key(self.win, "Tab")
        self.x.wait_focus(self.win, at=pubkey)
        self.x.key(self.win, "shift+Tab")
        self.x.wait_focus(self.win, at=second)
        self.assertEqual(self.xclip(), (0, private))
        self.assertEqual(self.finish(), (0, [], b""))


class WrittenForAPaste(Session):
    """A requestor that never deletes what it was given: the key is taken
    off its window when it leaves the clipboard."""

    def test_the_key_is_taken_back_when_it_leaves_the_clipboard(self):
        def by_exit():
            self.assertEqual(self.finish(), (0, [], b""))

        def by_another_client():
            subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"other",
                           env=self.x.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=10)
            self.x.wait_until(lambda: self.x.clipboard() == "other", what="the other text")

        for name, leave in [("the program ends", by_exit),
                            ("another client takes the clipboard", by_another_client)]:
            with self.subTest(name):
                self.start_app()
                self.copy_private()
                keeper = subprocess.Popen([XHOSTILE, "keep", "UTF8_STRING"], env=self.x.env,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True)
                self.addCleanup(lambda k=keeper: (k.poll() is None and k.kill(), k.wait(),
                                                  k.stdin.close(), k.stdout.close()))
                self.assertEqual(keeper.stdout.readline().split(), ["got", "51"])
                leave()

                def left():
                    keeper.stdin.write("\n")
                    keeper.stdin.flush()
                    return keeper.stdout.readline().split() == ["left", "0"]

                self.x.wait_until(left, what="the key to leave the keeper's window")
                if self.app.process.poll() is None:
                    self.assertEqual(self.finish(), (0, [], b""))


class PasteResidue(Session):
    def test_a_pasted_key_leaves_no_piece_behind(self):
        # The program makes itself non-dumpable, which keeps an ordinary
        # user's test out of its memory; the preload leaves it readable.
        self.start_app(preload=KEEP_DUMPABLE)
        private = self.copy_private()
        for target in [None, "STRING", "TEXT"]:
            self.assertEqual(self.xclip(target), (0, private))
        with self.x.focus_away(self.win):
            done = self.x.run(XSELECTION, "multiple", "UTF8_STRING", "TARGETS")
        self.assertIn(f"UTF8_STRING {private}", done.stdout.splitlines())
        # OK on the confirmation, then on the key dialog.
        self.x.key(self.win, "Return")
        self.x.wait_focus(self.win, at=self.keyDialog)
        self.x.key(self.win, "Tab", "Tab", "Return")
        self.x.wait_focus(self.win, at=self.main)
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"someone else's text",
                       env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=10)
        self.x.wait_until(lambda: self.x.clipboard() == "someone else's text",
                          what="the other client's text")
        pieces = {private[i:i + 12].encode() for i in range(len(private) - 11)}
        # The clipboard thread wipes once it has seen the clear: the scan is
        # repeated until it comes back clean or the time is up.
        deadline = time.monotonic() + 5.0
        while (found := pieces_in_memory(self.app.pid, pieces)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(found, [], "12-character pieces of the private key in memory")
        self.assertEqual(self.finish(), (0, [], b""))


class NewDialogGuard(Session):
    def test_a_fast_double_enter_opens_the_dialog_and_copies_nothing(self):
        self.start_app()
        self.x.run("xdotool", "key", "--window", self.win, "Return", "Return")
        keyDialog = self.x.wait_focus(self.win, away_from=(self.main,))
        time.sleep(LOOK_AT_DIALOG)
        # Tab moves the focus only in the key dialog; a confirmation (the
        # second Enter copying) has just one button. Once it has moved, both
        # Enters have been handled.
        self.x.key(self.win, "Tab")
        self.x.wait_focus(self.win, away_from=(keyDialog, self.main))
        self.assertIsNone(self.x.clipboard(), "the second Enter copied")
        # An Enter once the dialog has been seen presses "Copy PrivateKey".
        self.x.key(self.win, "shift+Tab")
        self.x.wait_focus(self.win, at=keyDialog)
        self.x.key_to_dialog(self.win, "Return")
        self.assertTrue(self.wait_clipboard(51).startswith("5"))
        self.assertEqual(self.finish(), (0, [], b""))

    def test_a_double_click_on_create_leaves_the_dialog_open(self):
        self.start_app()
        _, _, width, height = self.x.geometry(self.win)
        self.x.run("xdotool", "mousemove", "--window", self.win, str(width // 2),
                   str(height - 20), "click", "--repeat", "2", "--delay", "60", "1")
        keyDialog = self.x.wait_focus(self.win, away_from=(self.main,))
        time.sleep(LOOK_AT_DIALOG)
        # Closed by the second click, the main window would keep its focus
        # on its one button.
        self.x.key(self.win, "Tab")
        self.x.wait_focus(self.win, away_from=(keyDialog, self.main))
        self.assertIsNone(self.x.clipboard())
        self.assertEqual(self.finish(), (0, [], b""))


if __name__ == "__main__":
    unittest.main()
