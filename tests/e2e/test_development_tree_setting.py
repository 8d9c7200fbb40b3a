"""The development tree of the core is a build setting that holds only for the
configure that gives it: a build folder configured with one once builds none
at the next plain configure, so the README's "From source" build never runs a
core from a fixed path it was not asked for."""
import json
import os
import subprocess

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def configure(build, *options):
    return subprocess.run(["cmake", "-S", SOURCE, "-B", str(build), "-DBUILD_TESTING=OFF",
                           "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *options],
                          capture_output=True, text=True, timeout=600)


def compiled_in_paths(build):
    """The development builds the locator is compiled with, from its compile command."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        [command] = [c["command"] for c in json.load(f) if c["file"].endswith("locator/tarno_bin.cc")]
    return sorted(word.split("=", 1)[1].strip('"\\') for word in command.split()
                  if word.startswith(("-DTARNO_DEBUG_BIN=", "-DTARNO_RELEASE_BIN=")))


def test_development_tree_holds_for_one_configure(tmp_path):
    build = tmp_path / "build"
    r = configure(build, "-DTARNO_DEV_TREE=/opt/dev/tarno")
    assert r.returncode == 0, r.stderr
    assert compiled_in_paths(build) == ["/opt/dev/tarno/build/debug/tarno",
                                        "/opt/dev/tarno/build/release/tarno"]
    # The old folder, configured again as the README's "From source" does.
    r = configure(build)
    assert r.returncode == 0, r.stderr
    assert compiled_in_paths(build) == []
    assert "TARNO_DEV_TREE" not in (build / "CMakeCache.txt").read_text()


def test_development_tree_kept_by_an_earlier_version_is_dropped(tmp_path):
    build = tmp_path / "build"
    assert configure(build).returncode == 0
    # What the version that kept the setting in the cache left there.
    with open(build / "CMakeCache.txt", "a") as cache:
        cache.write("//Development tree of the tarno core; its debug and release builds are run"
                    " when TARNO_BIN is unset (empty: none)\n"
                    "TARNO_DEV_TREE:PATH=/opt/dev/tarno\n")
    r = configure(build)
    assert r.returncode == 0, r.stderr
    assert compiled_in_paths(build) == []
    assert "TARNO_DEV_TREE" not in (build / "CMakeCache.txt").read_text()
    # Given again on the command line, over an old entry too, it counts.
    with open(build / "CMakeCache.txt", "a") as cache:
        cache.write("//Development tree of the tarno core\nTARNO_DEV_TREE:PATH=/opt/old\n")
    r = configure(build, "-DTARNO_DEV_TREE=/opt/dev/tarno")
    assert r.returncode == 0, r.stderr
    assert compiled_in_paths(build) == ["/opt/dev/tarno/build/debug/tarno",
                                        "/opt/dev/tarno/build/release/tarno"]


def test_relative_development_tree_is_refused(tmp_path):
    # It would name another folder for each working folder the program runs in.
    r = configure(tmp_path / "build", "-DTARNO_DEV_TREE=../tarno")
    assert r.returncode != 0
    assert "TARNO_DEV_TREE must be an absolute path: ../tarno" in r.stderr
