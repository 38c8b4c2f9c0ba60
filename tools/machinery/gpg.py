"""gpg's keys and signatures, read from its machine-readable output
(--with-colons, --status-fd), never from its English."""
import io
import os
import tarfile
import tempfile
from dataclasses import dataclass
from pathlib import Path

from .run import CommandFailed, Failure, command

# libgpg-error's codes (gpg-error.h) for a key that is not there.
NO_PUBKEY, NO_SECKEY = 9, 17


def home() -> str:
    return os.environ.get("GNUPGHOME", "~/.gnupg")


def damaged(what: str) -> Failure:
    return Failure(f"gpg's keyring (GNUPGHOME={home()}) is damaged ({what}): gpg --list-keys shows how")


def status_errors(output: bytes) -> list[int]:
    """The error codes of gpg's ERROR status lines."""
    codes = []
    for line in output.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[:2] == ["[GNUPG:]", "ERROR"] and parts[3].isdigit():
            codes.append(int(parts[3]) & 0xFFFF)
    return codes


def signing_key_checked(key: str) -> str:
    """The fingerprint of KEY's primary key, whose secret key gpg holds
    and signs with: what a tool that signs checks before it makes anything."""
    try:
        command("gpg --list-secret-keys", ["gpg", "--batch", "--status-fd", "1", "--list-secret-keys", "--", key])
    except CommandFailed as failed:
        if set(status_errors(failed.output)) - {NO_PUBKEY, NO_SECKEY}:
            raise damaged("gpg --list-secret-keys") from None
        raise Failure(f'gpg has no secret key "{key}" (GNUPGHOME={home()}): gpg --list-secret-keys lists those it has') from None
    try:
        command("gpg, signing", ["gpg", "--batch", "--quiet", "--local-user", key, "--detach-sign", "--output", "/dev/null"],
                input=b"\n")
    except CommandFailed:
        raise Failure(f'gpg cannot sign with the key "{key}": gpg --list-secret-keys shows whether it has expired or signs at all') from None
    return fingerprint(key)


def fingerprint(key: str) -> str:
    """The fingerprint of KEY's primary key, in gpg's keyring."""
    try:
        listed = command("gpg --list-keys", ["gpg", "--batch", "--with-colons", "--list-keys", "--", key])
    except CommandFailed:
        raise Failure(f'gpg has no public key "{key}" (GNUPGHOME={home()}): gpg --list-keys lists those it has') from None
    for line in listed.decode().splitlines():
        if line.startswith("fpr:"):
            return line.split(":")[9]
    raise Failure(f'gpg gives no fingerprint of the key "{key}"')


def fingerprints(keys: bytes) -> list[str]:
    """The primary keys' fingerprints in the keyring KEYS, in its order."""
    with tempfile.TemporaryDirectory() as empty:
        os.chmod(empty, 0o700)
        listed = command("gpg --show-keys", ["gpg", "--homedir", empty, "--batch", "--no-autostart", "--with-colons",
                                             "--show-keys"], input=keys)
    found, primary = [], False
    for line in listed.decode().splitlines():
        fields = line.split(":")
        if fields[0] == "pub":
            primary = True
        elif fields[0] == "fpr" and primary:
            found.append(fields[9])
            primary = False
    return found


def verified(keyring: Path, signature: Path, data: Path | None = None, output: Path | None = None) -> list[str]:
    """The primary keys, of those in the keyring file KEYRING, whose good
    signatures SIGNATURE carries (of DATA, where it is detached); none
    where it does not verify.  OUTPUT takes what a signed file signs."""
    argv = ["gpgv", "--status-fd", "1", "--keyring", str(keyring.absolute())]
    if output is not None:
        argv += ["--output", str(output)]
    argv += [str(signature)] + ([str(data)] if data is not None else [])
    try:
        said = command(f"gpgv {signature}", argv)
    except CommandFailed:
        return []
    signers = []
    for line in said.decode(errors="replace").splitlines():
        parts = line.split()
        if parts[:2] == ["[GNUPG:]", "VALIDSIG"] and len(parts) >= 12:
            signers.append(parts[11])
    return signers


def merged(keyrings: list[bytes]) -> bytes:
    """One keyring of every key in KEYRINGS, each once, in the order first met."""
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o700)
        for keys in keyrings:
            if keys:
                command("gathering the keys", ["gpg", "--homedir", work, "--batch", "--quiet", "--no-autostart", "--import"],
                        input=keys)
        return command("gathering the keys", ["gpg", "--homedir", work, "--batch", "--no-autostart", "--export"])


def exported(fingerprint: str) -> bytes:
    return command("gathering the keys", ["gpg", "--batch", "--export", fingerprint])


def deb_keys(deb: Path) -> bytes:
    """The keyring that a keyring .deb puts where apt reads it."""
    tar = command(f"reading the keys of {deb}", ["dpkg-deb", "--fsys-tarfile", str(deb)])
    try:
        with tarfile.open(fileobj=io.BytesIO(tar)) as files:
            member = files.extractfile("./usr/share/keyrings/arglines-archive-keyring.gpg")
            if member is not None:
                return member.read()
    except (tarfile.TarError, KeyError):
        pass
    raise Failure(f"{deb} holds no keyring at /usr/share/keyrings/arglines-archive-keyring.gpg")


def rpm_keys(rpm: Path) -> bytes:
    """The keys that a release .rpm gives rpm, as a keyring."""
    cpio = command(f"reading the keys of {rpm}", ["rpm2cpio", str(rpm)])
    armored = command(f"reading the keys of {rpm}", ["cpio", "--quiet", "-i", "--to-stdout",
                                                     "./etc/pki/rpm-gpg/RPM-GPG-KEY-arglines"], input=cpio)
    if not armored:
        raise Failure(f"{rpm} holds no key at /etc/pki/rpm-gpg/RPM-GPG-KEY-arglines")
    return command(f"reading the keys of {rpm}", ["gpg", "--batch", "--no-autostart", "--dearmor"], input=armored)


@dataclass
class Signer:
    """KEY's signatures, as the package managers take them, at TIME
    (seconds since the epoch) where it is given."""

    key: str
    time: int | None = None

    def faked(self) -> list[str]:
        return [] if self.time is None else ["--faked-system-time", f"{self.time}!"]

    def sign(self, what: str, mode: list[str], data: Path, out: Path) -> None:
        command(f"gpg, signing {what}", ["gpg", "--batch", "--quiet", "--yes", "--local-user", self.key, "--digest-algo",
                                         "SHA512", *self.faked(), *mode, "--output", str(out), str(data)])

    def detached(self, what: str, data: Path, out: Path, armor: bool = False) -> None:
        self.sign(what, (["--armor"] if armor else []) + ["--detach-sign"], data, out)

    def clearsigned(self, what: str, data: Path, out: Path) -> None:
        self.sign(what, ["--clearsign"], data, out)
