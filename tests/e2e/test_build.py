"""The build: with nothing changed it does nothing, the program configures
without the test frameworks, and building the program (what `make run` does)
builds nothing of the tests or benchmarks."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from tools import BUILD, CMAKE, SOURCE, WINDOWS_BUILD


def run(*args, timeout=300):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def configure(folder, *options):
    return run(CMAKE, "-S", SOURCE, "-B", folder, "-G", "Ninja", *options)


def generator(folder):
    with open(os.path.join(folder, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_GENERATOR:INTERNAL=(.*)$", f.read(), re.MULTILINE).group(1)


class NothingChanged(unittest.TestCase):
    def test_configure_and_build_again_do_nothing(self):
        # The Windows tree too: its fetched sources and the libraries built
        # from them are not made again.
        for tree in (BUILD, WINDOWS_BUILD):
            with self.subTest(tree=tree):
                self.assertTrue(os.path.isfile(os.path.join(tree, "CMakeCache.txt")),
                                f"{tree} is not configured: make build windows")
                if generator(tree) != "Ninja":
                    self.skipTest(f"{tree} is not a Ninja build")
                built = run(CMAKE, "--build", tree)
                self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
                # Configuring again must not make any build output new (it
                # once cut the fonts afresh, which recompiled them and
                # relinked the program).
                configured = run(CMAKE, tree)
                self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
                dry = run(CMAKE, "--build", tree, "--", "-n", "-d", "explain")
                self.assertEqual(dry.stdout.strip(), "ninja: no work to do.",
                                 dry.stdout + dry.stderr)


class FreshTree(unittest.TestCase):
    """Trees configured from scratch; nothing in them is built."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quillet-build-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_the_test_frameworks_are_needed_only_for_tests(self):
        without_frameworks = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                              "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]
        cases = [  # options, configures
            (["-DBUILD_TESTING=OFF", *without_frameworks], True),
            (without_frameworks, False),  # shows that the frameworks are really hidden
        ]
        for options, succeeds in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.folder, ignore_errors=True)
                result = configure(self.folder, *options)
                self.assertEqual(result.returncode == 0, succeeds, result.stdout + result.stderr)

    def test_the_program_builds_nothing_of_the_tests_and_with_the_checks_on(self):
        result = configure(self.folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        commands = run("ninja", "-C", self.folder, "-t", "commands", "quillet_cli").stdout
        compiles = [c for c in commands.splitlines() if " -c " in c]
        self.assertTrue(compiles)
        source = os.path.realpath(SOURCE)
        for command in commands.splitlines():
            for foreign in (f"{source}/tests/", f"{source}/bench/", "gtest", "libbenchmark"):
                self.assertNotIn(foreign, command)
        for command in compiles:
            self.assertIn("-Werror", command.split())
            self.assertIn("-D_GLIBCXX_ASSERTIONS", command.split())


if __name__ == "__main__":
    unittest.main()
