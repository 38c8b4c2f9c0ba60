"""Each repository format's module and the set's reader, with the real
tools that write the formats (apt-ftparchive, createrepo_c, repo-add, gpg)
on packages made here in milliseconds: what each check refuses."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from machinery import apt, formats, gpg, image, pacman, releaseset, repository, rpm, static
from machinery.building import Run
from machinery.cyclonedx import Bom
from machinery.files import sha256
from machinery.repository import Context
from machinery.run import Failure

TREE = Path(__file__).resolve().parents[3]
CONF = TREE / "packaging" / "repository" / "apt-ftparchive.conf"
EPOCH = 1798761600


def context(folder: Path, key: str, when: int = EPOCH) -> Context:
    """What a publish gives a format, signing by KEY, in FOLDER."""
    for name in ("work", "scratch"):
        (folder / name).mkdir(exist_ok=True)
    return Context(gpg.Signer(key), when, folder / "work", folder / "scratch", CONF, "restore it")


def gpg_key(home: Path, name: str) -> str:
    subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                    f"{name} <{name}@arglines.invalid>", "ed25519", "sign", "1d"], check=True, capture_output=True)
    listed = subprocess.run(["gpg", "--homedir", str(home), "--batch", "--with-colons", "--list-keys", f"{name}@arglines.invalid"],
                            check=True, capture_output=True, text=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A key that users hold and a stranger's, in GNUPGHOME; the users'
    keyring file."""
    home = tmp_path_factory.mktemp("gnupg")
    home.chmod(0o700)
    ours, stranger = gpg_key(home, "ours"), gpg_key(home, "stranger")
    users = home / "users.gpg"
    users.write_bytes(subprocess.run(["gpg", "--homedir", str(home), "--batch", "--export", ours], check=True,
                                     capture_output=True).stdout)
    old = os.environ.get("GNUPGHOME")
    os.environ["GNUPGHOME"] = str(home)
    yield {"ours": ours, "stranger": stranger, "users": users}
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], check=False)
    if old is None:
        del os.environ["GNUPGHOME"]
    else:
        os.environ["GNUPGHOME"] = old


def deb(folder: Path, name: str, version: str, arch: str, depends: str = "") -> Path:
    root = folder / f"{name}-root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(f"Package: {name}\nVersion: {version}\nArchitecture: {arch}\n"
                                             + (f"Depends: {depends}\n" if depends else "") +
                                             "Maintainer: CI <ci@arglines.invalid>\nDescription: a package for a test\n")
    out = folder / f"{name}_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-b", str(root), str(out)], check=True, capture_output=True)
    shutil.rmtree(root)
    return out


# ---- APT ----
@pytest.fixture
def apt_repo(tmp_path, keys) -> Path:
    repo = tmp_path / "deb"
    apt.carry(None, repo, set())
    deb(repo / apt.POOL, "arglines", "1.0.0-1", "amd64")
    deb(repo / apt.POOL, "arglines-archive-keyring", "1.0.0", "all")
    apt.index(repo, None, context(tmp_path, keys["ours"]))
    return repo


def test_apt_index_checks_by_its_signed_release(apt_repo, keys, tmp_path):
    apt.check("DIR", apt_repo, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))
    assert apt.date_of(apt_repo / apt.DISTS / "Release") == EPOCH
    assert not list(apt_repo.glob("*.db"))


def test_apt_index_is_later_than_the_one_before(apt_repo, keys, tmp_path):
    apt.index(apt_repo, None, context(tmp_path, keys["ours"], EPOCH - 10))
    assert apt.date_of(apt_repo / apt.DISTS / "Release") == EPOCH + 1


@pytest.mark.parametrize("spoil, says", [
    (lambda repo: (repo / apt.POOL / "arglines_1.0.0-1_amd64.deb").write_bytes(b"changed"),
     "deb/pool/main/arglines_1.0.0-1_amd64.deb differ from the signed indexes"),
    (lambda repo: (repo / apt.POOL / "stray.tar.gz").write_bytes(b"stray"), "deb/pool/main/stray.tar.gz is in no signed index"),
    (lambda repo: (repo / apt.DISTS / "main/binary-amd64/Packages").write_text(""), "an index differs from what its signed Release says"),
    (lambda repo: (repo / apt.DISTS / "InRelease").write_text("x"), "APT Release does not verify with the keys of"),
], ids=["changed package", "stray file", "changed index", "changed InRelease"])
def test_apt_check_refuses(apt_repo, keys, tmp_path, spoil, says):
    spoil(apt_repo)
    with pytest.raises(Failure, match=says):
        apt.check("DIR", apt_repo, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))


def test_apt_check_refuses_a_strangers_release(apt_repo, keys, tmp_path):
    apt.index(apt_repo, None, context(tmp_path, keys["stranger"]))
    with pytest.raises(Failure, match="APT Release does not verify"):
        apt.check("DIR", apt_repo, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))


def test_apt_refuses_an_architecture_its_configuration_lacks(apt_repo, keys, tmp_path):
    deb(apt_repo / apt.POOL, "arglines", "1.0.0-1", "nowhere")
    with pytest.raises(Failure, match="the pool holds packages for nowhere, which .* does not list"):
        apt.index(apt_repo, None, context(tmp_path, keys["ours"]))


def test_a_set_file_is_taken_by_the_pool_under_the_name_its_dsc_gives():
    sums = {name: "0" * 64 for name in ("arglines-1.0.0.tar.gz", "arglines_1.0.0-1.dsc", "arglines-1.0.0-1.x86_64.rpm",
                                        "arglines_1.0.0-1_amd64.deb", "arglines-1.0.0.buildinfo")}
    assert apt.published(sums, "1.0.0") == {"pool/main/arglines_1.0.0.orig.tar.gz": "arglines-1.0.0.tar.gz",
                                             "pool/main/arglines_1.0.0.orig.tar.gz.asc": "arglines-1.0.0.tar.gz.asc",
                                             "pool/main/arglines_1.0.0-1.dsc": "arglines_1.0.0-1.dsc",
                                             "pool/main/arglines_1.0.0-1_amd64.deb": "arglines_1.0.0-1_amd64.deb"}


# ---- RPM ----
def test_rpm_metadata_keeps_the_state_befores_and_no_older(tmp_path, keys):
    """A client that read the repomd.xml before a switch finds what it
    names; what states before that named goes, and so does what
    createrepo_c leaves behind."""
    states = []
    for n in range(5):
        new = tmp_path / str(n)
        rpm.carry(states[-1] if states else None, new, set())
        # What createrepo_c leaves behind now and then.
        (new / f"repodata.old.{n}.20270101").mkdir()
        rpm.index(new, states[-1] if states else None, context(tmp_path, keys["ours"], EPOCH + n))
        rpm.check("DIR", new, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))
        states.append(new)
        assert sorted(path.name for path in new.iterdir()) == ["repodata"]
    names = {path.name for path in (states[-1] / "repodata").iterdir()}
    wanted = {Path(href).name for state in states[-2:] for href in rpm.metadata(state / "repodata" / "repomd.xml")}
    assert names == wanted | {"repomd.xml", "repomd.xml.asc"}


def rpm_package(folder: Path, version: str) -> Path:
    spec = folder / f"arglines-{version}.spec"
    spec.write_text(f"Name: arglines\nVersion: {version}\nRelease: 1\nSummary: t\nLicense: MIT\nBuildArch: noarch\n"
                    "%description\nt\n%files\n")
    subprocess.run(["rpmbuild", "--quiet", "--define", f"_topdir {folder}/top", "--define", f"_rpmdir {folder}", "-bb",
                    str(spec)], check=True, capture_output=True)
    return folder / "noarch" / f"arglines-{version}-1.noarch.rpm"


def test_a_signed_rpm_is_its_sets_and_no_other(tmp_path, keys):
    """The .rpm that the repository serves, signed at publishing, is the
    set's unsigned one by its digests; another package is not."""
    ours, other = rpm_package(tmp_path, "1"), rpm_package(tmp_path, "2")
    s = releaseset.ReleaseSet(ours.parent, "1", {ours.name: sha256(ours)}, EPOCH)
    rpm.carry(None, tmp_path / "rpm", set())
    rpm.add(s, tmp_path / "rpm", context(tmp_path, keys["ours"]))
    signed = tmp_path / "rpm" / ours.name
    assert signed.read_bytes() != ours.read_bytes()
    assert rpm.same(signed, ours) and not rpm.same(other, ours)
    changed = tmp_path / "changed.rpm"
    changed.write_bytes(signed.read_bytes()[:-100] + bytes(100))
    assert not rpm.same(changed, ours)


def test_rpm_check_refuses_a_stray_package(tmp_path, keys):
    rpm.carry(None, tmp_path / "rpm", set())
    rpm.index(tmp_path / "rpm", None, context(tmp_path, keys["ours"]))
    (tmp_path / "rpm" / "stray-1-1.noarch.rpm").write_bytes(b"stray")
    with pytest.raises(Failure, match="rpm/stray-1-1.noarch.rpm is in no signed index"):
        rpm.check("DIR", tmp_path / "rpm", keys["users"], "1.0.0", context(tmp_path, keys["ours"]))


# ---- pacman ----
class Unsigned:
    def detached(self, what: str, data: Path, out: Path) -> None:
        pass


def pacman_package(folder: Path, version: str, signer: gpg.Signer) -> Path:
    root = folder / f"root-{version}"
    (root / "usr/bin").mkdir(parents=True)
    (root / "usr/bin/arglines").write_text(f"arglines {version}\n")
    (root / ".PKGINFO").write_text(f"pkgname = arglines\npkgbase = arglines\npkgver = {version}-1\npkgdesc = a test\n"
                                   "url = https://arglines.invalid/\nbuilddate = 1\npackager = CI <ci@arglines.invalid>\n"
                                   "size = 16\narch = x86_64\nlicense = MIT\n")
    package = folder / f"arglines-{version}-1-x86_64.pkg.tar.zst"
    subprocess.run(["bsdtar", "--zstd", "-cf", str(package), "-C", str(root), ".PKGINFO", "usr"], check=True)
    shutil.rmtree(root)
    signer.detached("a package", package, Path(f"{package}.sig"))
    return package


@pytest.fixture
def pacman_repo(tmp_path, keys) -> Path:
    repo, signer = tmp_path / "pacman", gpg.Signer(keys["ours"])
    (repo / "x86_64").mkdir(parents=True)
    for version in ("1.0.0", "1.0.1"):
        pacman_package(repo / "x86_64", version, signer)
    pacman.index(repo, None, context(tmp_path, keys["ours"]))
    return repo


def test_pacman_lists_the_newest_and_checks(pacman_repo, keys, tmp_path):
    pacman.check("DIR", pacman_repo, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))
    import tarfile
    with tarfile.open(pacman_repo / "x86_64" / "arglines.db") as db:
        assert [m.name for m in db.getmembers() if m.isdir()] == ["arglines-1.0.1-1"]


@pytest.mark.parametrize("spoil, says", [
    (lambda arch: (arch / "arglines-1.0.1-1-x86_64.pkg.tar.zst").write_bytes(b"changed"),
     "a package for x86_64 differs from what its signed database says"),
    (lambda arch: (arch / "arglines-1.0.0-1-x86_64.pkg.tar.zst.sig").write_bytes(b"x"),
     "pacman/x86_64/arglines-1.0.0-1-x86_64.pkg.tar.zst does not verify by its signature"),
    (lambda arch: (arch / "notes.txt").write_text("x"), "pacman/x86_64/notes.txt is in no signed index"),
], ids=["changed newest", "bad signature", "stray file"])
def test_pacman_check_refuses(pacman_repo, keys, tmp_path, spoil, says):
    spoil(pacman_repo / "x86_64")
    with pytest.raises(Failure, match=says):
        pacman.check("DIR", pacman_repo, keys["users"], "1.0.0", context(tmp_path, keys["ours"]))


# ---- the set ----
@pytest.fixture
def signed_set(tmp_path, keys) -> releaseset.ReleaseSet:
    s = tmp_path / "set"
    s.mkdir()
    (s / "arglines-1.0.0.tar.gz").write_bytes(b"source")
    (s / "arglines-1.0.0.buildinfo").write_text("Format: 1.0\nVersion: 1.0.0\nBuild-Date: Fri, 01 Jan 2027 00:00:00 +0000\n")
    (s / "arglines-archive-keyring_1.0.0_all.deb").write_bytes(b"keyring")
    sums = {name: sha256(s / name) for name in sorted(p.name for p in s.iterdir())}
    (s / "SHA256SUMS").write_text(releaseset.sums_text(sums))
    signer = gpg.Signer(keys["ours"])
    signer.detached("the set", s / "SHA256SUMS", s / "SHA256SUMS.asc", armor=True)
    signer.detached("the source", s / "arglines-1.0.0.tar.gz", s / "arglines-1.0.0.tar.gz.asc", armor=True)
    (s / "arglines-1.0.0.tar.gz.sha256").write_text(f"{sums['arglines-1.0.0.tar.gz']}  arglines-1.0.0.tar.gz\n")
    return releaseset.opened(s)


def test_a_signed_set_is_proved(signed_set, keys):
    assert signed_set.version == "1.0.0" and signed_set.when == 1798761600
    assert releaseset.proved(signed_set, keys["users"]) == [keys["ours"]]


@pytest.mark.parametrize("spoil, says", [
    (lambda s, k: (s / "notes.txt").write_text("x"), "holds notes.txt, which its signed SHA256SUMS does not list"),
    (lambda s, k: gpg.Signer(k["stranger"]).detached("x", s / "SHA256SUMS", s / "SHA256SUMS.asc", armor=True),
     "SHA256SUMS.asc does not verify with the keys that its users hold"),
    (lambda s, k: gpg.Signer(k["stranger"]).detached("x", s / "arglines-1.0.0.tar.gz", s / "arglines-1.0.0.tar.gz.asc"),
     "arglines-1.0.0.tar.gz.asc is not a good signature of arglines-1.0.0.tar.gz"),
    (lambda s, k: (s / "arglines-1.0.0.tar.gz.sha256").write_text("0" * 64 + "  arglines-1.0.0.tar.gz\n"),
     "arglines-1.0.0.tar.gz.sha256 is not arglines-1.0.0.tar.gz's SHA-256"),
    (lambda s, k: (s / "more").mkdir(), "holds more, which is not a file"),
], ids=["unlisted file", "stranger's signature", "stranger's companion", "wrong checksum file", "a folder"])
def test_a_set_refuses(signed_set, keys, spoil, says):
    spoil(signed_set.path, keys)
    with pytest.raises(Failure, match=says):
        releaseset.proved(signed_set, keys["users"])


def test_a_changed_file_fails_its_sums(signed_set):
    (signed_set.path / "arglines-1.0.0.tar.gz").write_bytes(b"changed")
    with pytest.raises(Failure, match="fails its SHA256SUMS, in arglines-1.0.0.tar.gz: fetch or make those files anew"):
        releaseset.opened(signed_set.path)


# ---- keys ----
def test_a_damaged_keyring_is_named_as_such(tmp_path, keys, monkeypatch):
    damaged = tmp_path / "gnupg"
    shutil.copytree(os.environ["GNUPGHOME"], damaged, ignore=shutil.ignore_patterns("S.*"))
    os.truncate(damaged / "pubring.kbx", 300)
    monkeypatch.setenv("GNUPGHOME", str(damaged))
    with pytest.raises(Failure, match=r"gpg's keyring \(GNUPGHOME=.*\) is damaged"):
        gpg.signing_key_checked(keys["ours"])
    subprocess.run(["gpgconf", "--homedir", str(damaged), "--kill", "all"], check=False)


def test_a_key_gpg_lacks_is_named(keys):
    with pytest.raises(Failure, match='gpg has no secret key "0123456789ABCDEF"'):
        gpg.signing_key_checked("0123456789ABCDEF")
    assert gpg.signing_key_checked(keys["ours"]) == keys["ours"]


# ---- the SBOM ----
def test_each_format_describes_its_own_files_and_no_others(tmp_path):
    """Each file's component comes from its format's module alone, with
    what a .deb depends on and what a pacman package's program carries."""
    files = {"deb": deb(tmp_path, "arglines", "1.0.0-1", "amd64", "libc6 (>= 2.34)"),
             "rpm": rpm_package(tmp_path, "1.0.0"),
             "pacman": pacman_package(tmp_path, "1.0.0", Unsigned())}  # type: ignore[arg-type]
    carried = [{"type": "library", "bom-ref": "x#musl-dev", "name": "musl-dev", "version": "1.2.3-1"}]
    bom = Bom("1.0.0", "", carried={"amd64": carried}, targets=[{"deb": "amd64", "static": "musl",
                                                                  "asset": "x86_64-unknown-linux-musl", "pacman": "x86_64"}])
    purls = {"deb": "pkg:deb/arglines/arglines@1.0.0-1?arch=amd64", "rpm": "pkg:rpm/arglines/arglines@1.0.0-1?arch=noarch",
             "pacman": "pkg:alpm/arglines/arglines@1.0.0-1?arch=x86_64"}
    owners = {"deb": apt, "rpm": rpm, "pacman": pacman}
    for kind, path in files.items():
        found = releaseset.entry(path.name)
        assert found is not None and found.kind == kind
        described = {module.__name__: module.described(bom, found, str(path)) for module in formats.ALL}
        assert [name for name, component in described.items() if component is not None] == [owners[kind].__name__]
        assert described[owners[kind].__name__]["purl"] == purls[kind]
    assert list(bom.externals) == ["deb:libc6 (>= 2.34)"]
    package = files["pacman"].name
    assert bom.depends_on == {files["deb"].name: ["deb:libc6 (>= 2.34)"], package: [f"{package}#musl-dev"]}
    assert image.described(bom, releaseset.Entry("arglines-1.0.0.tar.gz", "source"), "") is None


# ---- what the release makes of each format ----
def test_the_release_builds_each_format_once_and_each_has_its_interface():
    """A format in the table is built by the release, and has what the
    release, the SBOM and, for a repository, the publisher call."""
    built = [static, *formats.FROM_SOURCE, *formats.FROM_STATIC]
    assert sorted(built, key=str) == sorted(formats.ALL, key=str)
    calls = re.findall(r"^    ([A-Z_]+|[a-z_]+)\b", repository.__doc__ or "", re.M)
    assert calls[:2] == ["FOLDER", "published"] and "check" in calls
    for module in formats.ALL:
        assert all(callable(getattr(module, name, None)) for name in ("built", "beside", "described")), module.__name__
    for folder, module in formats.REPOSITORIES.items():
        assert module.FOLDER == folder and all(hasattr(module, name) for name in calls), module.__name__


def test_beside_the_set_each_tarballs_sum_and_with_a_key_each_pacman_packages_signature(tmp_path, keys):
    for part in ("set", "beside", "records"):
        (tmp_path / part).mkdir()
    tarball = tmp_path / "set" / "arglines-1.0.0-x86_64-unknown-linux-musl.tar.gz"
    tarball.write_bytes(b"a tarball")
    package = pacman_package(tmp_path / "set", "1.0.0", Unsigned())  # type: ignore[arg-type]
    names = sorted(os.listdir(tmp_path / "set"))
    for module in formats.ALL:
        module.beside(Run(out=tmp_path, work=tmp_path), names)
    assert sorted(os.listdir(tmp_path / "beside")) == [f"{tarball.name}.sha256"]
    assert (tmp_path / "beside" / f"{tarball.name}.sha256").read_text() == f"{sha256(tarball)}  {tarball.name}\n"
    for module in formats.ALL:
        module.beside(Run(out=tmp_path, work=tmp_path, key=keys["ours"]), names)
    signature = tmp_path / "beside" / f"{package.name}.sig"
    assert sorted(os.listdir(tmp_path / "beside")) == [signature.name, f"{tarball.name}.sha256"]
    assert gpg.verified(keys["users"], signature, package) == [keys["ours"]]
