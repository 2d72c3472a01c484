"""End to end on Wayland: the program's own wl_data_device owner in a
headless sway, read with wl-paste (sway offers data-control, so reading
needs no focus): the types each key is offered under, the secret mark and
the copy's own token, what is left on the clipboard once the program has
ended, and a reader that floods it with requests into pipes it never reads
(standins/wlhostile.py), a stand-in for a compositor's clipboard cache that
copies every new text and puts it back when its owner goes
(standins/wlcache.py), and a forger that keeps setting the selection with
our very types (standins/wlforger.py)."""
import os
import re
import subprocess
import unittest

from lines import Lines
from waylandsession import SYSTEM_PYTHON
from xsession import PLATFORM, Desktop

HERE = os.path.dirname(os.path.abspath(__file__))

HINT = "x-kde-passwordManagerHint"
TEXT_TYPES = ["text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"]
CONFIRMATION_GREY = (128, 128, 128)  # the confirmation's words
TOKEN = r"application/x-quillet-copy-[0-9a-f]{32}"  # each copy's own type


@unittest.skipUnless(PLATFORM == "wayland", "the Wayland clipboard: QUILLET_TEST_PLATFORM=wayland")
class Clipboard(Desktop):
    def setUp(self):
        self.w = self.session()
        self.app = self.launch(self.w)
        self.win = self.app.window()
        self.main = self.w.wait_focus(self.win)  # the first frame is on screen

    def paste(self, mime):
        out = self.w.run("wl-paste", "--no-newline", "-t", mime, check=False)
        return out.returncode, out.stdout

    def wait_clipboard(self, length):
        return self.w.wait_until(lambda: (c := self.w.clipboard()) and len(c) == length and c,
                                 what=f"a {length}-character clipboard")

    def copy_private(self):
        self.keyDialog = self.w.key_to_dialog(self.win, "Return")
        self.confirmation = self.w.key_to_dialog(self.win, "Return")
        return self.wait_clipboard(51)

    def then_copy_public(self):
        self.w.key(self.win, "Return", "Tab")
        self.w.wait_focus(self.win, away_from=(self.confirmation, self.keyDialog))
        self.w.key_to_dialog(self.win, "space")
        return self.wait_clipboard(52)

    def types_and_token(self):
        """The clipboard's types but the copy's token, and the token, which
        must be there once."""
        types = self.w.clipboard_types()
        tokens = [t for t in types if re.fullmatch(TOKEN, t)]
        self.assertEqual(len(tokens), 1, f"one copy token among {types}")
        return sorted(t for t in types if t != tokens[0]), tokens[0]

    def test_the_private_key_is_offered_as_text_marked_secret(self):
        private = self.copy_private()
        self.assertTrue(private.startswith("5"))
        types, token = self.types_and_token()
        self.assertEqual(types, sorted(TEXT_TYPES + [HINT]))
        for mime in TEXT_TYPES:
            with self.subTest(mime=mime):
                self.assertEqual(self.paste(mime), (0, private), "exactly the text, no newline")
        self.assertEqual(self.paste(HINT), (0, "secret"))
        status, _ = self.paste("image/png")
        self.assertNotEqual(status, 0, "a type we do not offer gets nothing")
        # The token marks the copy as ours and carries nothing.
        self.assertEqual(self.paste(token)[1], "")
        status, lines, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)
        # Nothing of the key stays: neither its text nor a type of it.
        self.assertIsNone(self.w.clipboard())
        self.assertFalse(set(self.w.clipboard_types() or []) & set(TEXT_TYPES + [HINT]))

    def test_the_public_key_replaces_it_as_plain_text_only(self):
        self.copy_private()
        _, self.private_token = self.types_and_token()
        public = self.then_copy_public()
        self.assertTrue(public.startswith("QZ"))
        types, token = self.types_and_token()
        self.assertEqual(types, sorted(TEXT_TYPES))
        self.assertNotEqual(token, self.private_token, "each copy's token is its own")
        for mime in TEXT_TYPES:
            with self.subTest(mime=mime):
                self.assertEqual(self.paste(mime), (0, public))
        status, _, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)

    def start_helper(self, script, *args):
        """A helper client in the session as its user; its lines."""
        self.w.reachable(os.path.join(HERE, "wlinput.py"))  # which it imports
        helper = subprocess.Popen(
            [*self.w.account.prefix, SYSTEM_PYTHON,
             self.w.reachable(os.path.join(HERE, "standins", script)), *map(str, args)],
            env=self.w.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (helper.kill(), helper.wait(), helper.stdin.close(),
                                 helper.stdout.close(), helper.stderr.close()))
        lines = Lines(helper.stdout)
        self.assertEqual(lines.wait_for(1, timeout=30)[1], "ready")
        return helper, lines

    @staticmethod
    def next_line(lines, want, timeout=10):
        """The next line, after those this has looked at, that starts with
        one of `want`'s words."""
        while True:
            lines.looked = getattr(lines, "looked", 0) + 1
            text = lines.wait_for(lines.looked, timeout=timeout)[1]
            if text.split()[0] in want:
                return text

    def test_a_cache_that_puts_texts_back_gets_no_private_key_back(self):
        _, cache = self.start_helper("wlcache.py")
        private = self.copy_private()
        self.assertEqual(self.next_line(cache, ("saved",)), "saved 51")
        status, _, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)
        # The empty claim came before the key went: the cache dropped it,
        # and had nothing to put back.
        self.assertEqual(self.next_line(cache, ("dropped", "restored", "nothing")), "dropped")
        self.assertEqual(self.next_line(cache, ("restored", "nothing")), "nothing")
        self.assertNotEqual(self.w.clipboard(), private)

    def test_a_cache_keeps_the_public_key_after_the_program(self):
        _, cache = self.start_helper("wlcache.py")
        self.copy_private()
        public = self.then_copy_public()
        self.assertEqual(self.next_line(cache, ("saved",)), "saved 51")
        self.assertEqual(self.next_line(cache, ("saved",)), "saved 52")
        status, _, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)
        self.assertEqual(self.next_line(cache, ("restored", "nothing", "dropped")), "restored 52")
        self.assertEqual(self.w.wait_until(self.w.clipboard, what="the cache's text"), public)

    def test_a_forger_of_our_types_never_passes_for_our_copy(self):
        # wlforger.py sets the selection again and again with the public
        # key's own types (in another order, so that it tells its offers
        # from ours): a copy of ours that the compositor drops for a newer
        # serial sees the forger's offer announced, which must not count as
        # ours.
        copy_private = self.w.key_to_dialog(self.win, "Return")  # the key dialog
        self.w.key(self.win, "Tab")
        copy_public = self.w.wait_focus(self.win, away_from=(copy_private,))
        # What the confirmation of a copy that landed shows, with no forger.
        self.w.key_to_dialog(self.win, "space")
        public = self.wait_clipboard(52)
        landed = self.w.find_colour(self.win, CONFIRMATION_GREY)
        self.w.key(self.win, "Return")  # OK
        self.w.wait_focus(self.win, at=copy_public)
        process, forger = self.start_helper("wlforger.py", *reversed(TEXT_TYPES))

        def ask(word, answer):
            process.stdin.write(word + "\n")
            process.stdin.flush()
            return self.next_line(forger, (answer,))
        said = []  # (the verdict shown, our copies announced, the clipboard's text ours)
        for _ in range(5):
            ask("forge", "forging")
            self.w.key_to_dialog(self.win, "space")
            copied = self.w.find_colour(self.win, CONFIRMATION_GREY) == landed
            announced = int(ask("stop", "stopped").split()[1])
            said.append(("Copy Successfully." if copied else "Copy failed. Try again.",
                         announced, self.w.clipboard() == public))
            self.w.key(self.win, "Return")  # OK
            self.w.wait_focus(self.win, at=copy_public)
        self.assertTrue(any(announced == 0 for _, announced, _ in said),
                        f"the compositor dropped none of our copies: nothing to judge in {said}")
        # A copy the compositor never announced left the forger's text on
        # the clipboard, and must have said so.
        self.assertEqual([row for row in said if row[1] == 0 and row[0] == "Copy Successfully."],
                         [], f"(verdict, our copies announced, the clipboard ours): {said}")
        status, _, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)

    def start_hostile(self, count):
        self.w.reachable(os.path.join(HERE, "wlinput.py"))  # which it imports
        hostile = subprocess.Popen(
            [*self.w.account.prefix, SYSTEM_PYTHON,
             self.w.reachable(os.path.join(HERE, "standins", "wlhostile.py")), str(count)],
            env=self.w.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (hostile.kill(), hostile.wait(), hostile.stdin.close(),
                                 hostile.stdout.close(), hostile.stderr.close()))
        lines = Lines(hostile.stdout)
        self.assertEqual(lines.wait_for(1, timeout=30)[1], "ready")
        return hostile, lines

    def test_reads_into_pipes_nobody_reads_hold_neither_a_copy_nor_the_exit(self):
        count = 200
        hostile, lines = self.start_hostile(count)
        self.copy_private()
        self.assertEqual(lines.wait_for(2, timeout=30)[1], f"flooded {count}")
        # The clipboard's thread goes on serving: the next copy lands and is read.
        public = self.then_copy_public()
        self.assertTrue(public.startswith("QZ"))
        # Every pipe it was given is closed: at once, or at the send's limit.
        asked = [2]

        def all_closed():
            hostile.stdin.write("check\n")
            hostile.stdin.flush()
            asked[0] += 1
            return lines.wait_for(asked[0], timeout=10)[1] == f"closed {count}"
        self.w.wait_until(all_closed, timeout=15, what=f"all {count} pipes closed")
        status, _, _ = self.app.close(self.win, timeout=15)
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
