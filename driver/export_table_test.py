#!/usr/bin/env python3
"""The export tables of the built Windows files, read with objdump -p:
Z3K Patch.exe names every public member function of KVXPacket and of
RegKeyHandler and ListException::operator=, and nothing that is not a member
of those classes; PATCHW32.dll exports its ordinal 1 without a name and
nothing else."""
import argparse
import re
import subprocess
import sys

# Every public member function, as c++filt names it (int32_t is int and
# uint32_t unsigned int on this target; HKEY is HKEY__*).
PUBLIC_MEMBERS = {
    "KVXPacket::KVXPacket()",
    "KVXPacket::~KVXPacket()",
    "KVXPacket::Destroy()",
    "KVXPacket::operator<<(short)",
    "KVXPacket::operator<<(unsigned short)",
    "KVXPacket::operator<<(char)",
    "KVXPacket::operator<<(signed char)",
    "KVXPacket::operator<<(unsigned char)",
    "KVXPacket::operator<<(int)",
    "KVXPacket::operator<<(unsigned int)",
    "KVXPacket::operator<<(char const*)",
    "KVXPacket::Get(short*)",
    "KVXPacket::Get(unsigned short*)",
    "KVXPacket::Get(char*)",
    "KVXPacket::Get(signed char*)",
    "KVXPacket::Get(unsigned char*)",
    "KVXPacket::Get(int*)",
    "KVXPacket::Get(unsigned int*)",
    "KVXPacket::Seek(int, char)",
    "KVXPacket::SetBuffer(unsigned char*, unsigned int)",
    "KVXPacket::GetBuffer(unsigned char**, int*) const",
    "KVXPacket::GetPacketID() const",
    "KVXPacket::EncryptPacket()",
    "KVXPacket::DecryptPacket()",
    "KVXPacket::SetCalendarClock(unsigned int (*)())",
    "KVXPacket::GetPosition() const",
    "KVXPacket::GetPayloadSize() const",
    "KVXPacket::IsBorrowed() const",
    "RegKeyHandler::RegKeyHandler()",
    "RegKeyHandler::~RegKeyHandler()",
    "RegKeyHandler::Create(HKEY__*, char const*)",
    "RegKeyHandler::Open(HKEY__*, char const*)",
    "RegKeyHandler::WriteProfileStringA(char const*, char const*)",
    "RegKeyHandler::WriteProfileInt(char const*, unsigned int)",
    "RegKeyHandler::GetProfileStringA(char const*, char const*, int*)",
    "RegKeyHandler::GetProfileIntA(char const*, unsigned int)",
    "RegKeyHandler::IsOpen() const",
    "ListException::operator=(ListException const&)",
}
# Other members of the two classes (their private ones) may be named too.
MEMBER_PREFIXES = ("KVXPacket::", "RegKeyHandler::")


class ExportTable:
    def __init__(self, objdump, path):
        text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
        self.present = "There is an export table" in text
        # "[   i] +base[ordinal] rva Export RVA" lines of the address table.
        addresses = section(text, "Export Address Table -- ")
        self.ordinals = [(int(m.group(1)), int(m.group(2), 16))
                         for m in re.finditer(r"\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", addresses)]
        names = section(text, "[Ordinal/Name Pointer] Table")
        self.names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", names, re.M)


def section(text, title):
    """The lines after the line starting with title, up to the next empty line."""
    start = text.find(title)
    if start < 0:
        return ""
    body = text[text.index("\n", start) + 1:]
    end = body.find("\n\n")
    return body if end < 0 else body[:end]


def demangle(cxxfilt, names):
    # -n: these names carry no extra leading underscore.
    out = subprocess.run([cxxfilt, "-n"], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--cxxfilt", required=True)
    ap.add_argument("--program", required=True, help="Z3K Patch.exe")
    ap.add_argument("--library", required=True, help="PATCHW32.dll")
    a = ap.parse_args()
    failures = []

    exe = ExportTable(a.objdump, a.program)
    if not exe.present:
        failures.append("Z3K Patch.exe has no export table")
    demangled = demangle(a.cxxfilt, exe.names) if exe.names else []
    for name in sorted(PUBLIC_MEMBERS - set(demangled)):
        failures.append("Z3K Patch.exe does not export " + name)
    for raw, name in zip(exe.names, demangled):
        if name not in PUBLIC_MEMBERS and not name.startswith(MEMBER_PREFIXES):
            failures.append("Z3K Patch.exe exports %s (%s), not a member of the exported classes" % (name, raw))
    if len(exe.ordinals) != len(exe.names):
        failures.append("Z3K Patch.exe has %d exports, %d of them named"
                        % (len(exe.ordinals), len(exe.names)))

    dll = ExportTable(a.objdump, a.library)
    if dll.names:
        failures.append("PATCHW32.dll exports names: " + ", ".join(dll.names))
    ordinals = [ordinal for ordinal, rva in dll.ordinals if rva != 0]  # RVA 0: a gap
    if ordinals != [1]:
        failures.append("PATCHW32.dll exports ordinals %s, not ordinal 1 alone" % ordinals)

    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("Z3K Patch.exe: %d named exports, all members of KVXPacket, RegKeyHandler, ListException; "
              "PATCHW32.dll: ordinal 1 without a name" % len(exe.names))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
