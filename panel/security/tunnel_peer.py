"""Whether a request really came through the mobile-access tunnel.

The tunnel client connects to the panel over loopback like any other local
program, so a header it adds (the visitor's address) means something only
when the connection is the tunnel client's own. On Linux the connection's
socket is looked up in ``/proc/net/tcp`` and its owner among the tunnel
process's open files; elsewhere no connection is taken as the tunnel's, and
visitors are counted under the loopback address.
"""

from __future__ import annotations

import ipaddress
import os
import sys
from pathlib import Path

PROC = Path("/proc")


def _proc_address(text: str) -> tuple[str, int]:
    host_hex, port_hex = text.split(":")
    raw = bytes.fromhex(host_hex)
    if len(raw) == 4:
        host = str(ipaddress.IPv4Address(raw[::-1]))
    else:
        words = [raw[i : i + 4][::-1] for i in range(0, 16, 4)]
        address = ipaddress.IPv6Address(b"".join(words))
        host = str(address.ipv4_mapped or address)
    return host, int(port_hex, 16)


def socket_inode(local: tuple[str, int], remote: tuple[str, int], proc: Path = PROC) -> int | None:
    """The inode of the TCP socket with this local and remote address."""
    for table in ("tcp", "tcp6"):
        try:
            lines = (proc / "net" / table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10:
                continue
            try:
                if _proc_address(fields[1]) == local and _proc_address(fields[2]) == remote:
                    return int(fields[9])
            except ValueError:
                continue
    return None


def process_owns_socket(pid: int, inode: int, proc: Path = PROC) -> bool:
    target = f"socket:[{inode}]"
    try:
        descriptors = os.listdir(proc / str(pid) / "fd")
    except OSError:
        return False
    for name in descriptors:
        try:
            if os.readlink(proc / str(pid) / "fd" / name) == target:
                return True
        except OSError:
            continue
    return False


def connection_belongs_to(pid: int, client: tuple[str, int], server: tuple[str, int]) -> bool:
    """True when the process ``pid`` holds the client end of the connection
    from ``client`` to ``server``."""
    if not sys.platform.startswith("linux"):
        return False
    inode = socket_inode(client, server)
    return inode is not None and inode != 0 and process_owns_socket(pid, inode)


def tunnel_client_pid() -> int | None:
    from tunnel.manager import mobile_access_manager

    return mobile_access_manager.status().pid


def request_from_tunnel(scope) -> bool:
    client, server = scope.get("client"), scope.get("server")
    if not client or not server:
        return False
    pid = tunnel_client_pid()
    if pid is None:
        return False
    return connection_belongs_to(pid, (client[0], int(client[1])), (server[0], int(server[1])))
