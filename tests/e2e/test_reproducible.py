"""What is built can be rebuilt byte for byte: two clean builds of the last
commit, each in a folder of its own (their paths of different lengths),
minutes apart, under another umask and time zone, give the same .deb and
the same Windows programs."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from tools import SOURCE


# What must come out the same: the make target, the folder it builds into
# and the ending of the one file there that is compared.
ARTIFACTS = (
    ("package", "build", ".deb"),
    ("windows", os.path.join("build-windows", "tests"), ".exe"),
)


def members(deb):
    """The package's ar members with their sizes, to say where two differ."""
    listing = subprocess.run(["ar", "tv", deb], capture_output=True, text=True, check=True)
    return listing.stdout


class Reproducible(unittest.TestCase):
    def build(self, commit, folder_name, zone, umask):
        """A clean clone of `commit` built: for each artifact its file's
        name, bytes and, for the package, its ar listing."""
        folder = tempfile.mkdtemp(prefix="quillet-rebuild-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        tree = os.path.join(folder, folder_name)
        subprocess.run(["git", "clone", "-q", "--no-checkout", SOURCE, tree], check=True,
                       timeout=120)
        subprocess.run(["git", "-C", tree, "checkout", "-q", commit], check=True, timeout=120)
        env = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "MAKEFLAGS",
                                                               "MFLAGS", "MAKELEVEL")}
        env["TZ"] = zone
        made = {}
        for target, where, ending in ARTIFACTS:
            run = subprocess.run(["make", "-C", tree, target], env=env, capture_output=True,
                                 text=True, timeout=1200, preexec_fn=lambda: os.umask(umask))
            self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-3000:])
            files = [f for f in os.listdir(os.path.join(tree, where)) if f.endswith(ending)]
            self.assertEqual(len(files), 1, files)
            path = os.path.join(tree, where, files[0])
            with open(path, "rb") as f:
                made[target] = (files[0], f.read(), members(path) if ending == ".deb" else "")
        return made

    def test_two_clean_builds_give_the_same_bytes(self):
        if not os.path.isdir(os.path.join(SOURCE, ".git")):
            self.skipTest("the source is not a git clone: the package's time is its last commit's")
        # The commit is fixed first: a commit made meanwhile is no rebuild.
        commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        first = self.build(commit, "a", "UTC", 0o022)
        second = self.build(commit, "second-build-folder", "Pacific/Kiritimati", 0o077)
        for target, _, _ in ARTIFACTS:
            with self.subTest(target=target):
                self.assertEqual(first[target][0], second[target][0], "file names")
                self.assertEqual(first[target][2], second[target][2], "ar members")
                self.assertEqual(hashlib.sha256(first[target][1]).hexdigest(),
                                 hashlib.sha256(second[target][1]).hexdigest(),
                                 f"the {first[target][0]} of the two builds differ")


if __name__ == "__main__":
    unittest.main()
