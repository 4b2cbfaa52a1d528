#!/usr/bin/python3
"""A pymodbus slave for tests: Modbus TCP, RTU frames over TCP, or RTU on a serial line.

Prints "PORT <n>" (TCP modes, the port the kernel chose when --port is 0) or "READY" (serial)
on stdout, then takes commands on stdin, one per line, answering "OK" to each:
  set <unit> <co|di|hr|ir> <address from 0> <value> [<value> ...]
  quit
The slave ends when stdin closes. Run it with /usr/bin/python3 (Debian's pymodbus 3.0).
"""
import argparse
import asyncio
import sys
import threading

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def make_context(units, size):
    slaves = {}
    for u in units:
        slaves[u] = ModbusSlaveContext(
            co=ModbusSequentialDataBlock(0, [0] * size),
            di=ModbusSequentialDataBlock(0, [0] * size),
            hr=ModbusSequentialDataBlock(0, [0] * size),
            ir=ModbusSequentialDataBlock(0, [0] * size),
            zero_mode=True)
    return ModbusServerContext(slaves=slaves, single=False)


def command_reader(loop, context, done):
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "quit":
            break
        if parts[0] == "set" and len(parts) >= 5:
            unit, table, addr = int(parts[1]), parts[2], int(parts[3])
            values = [int(v, 0) for v in parts[4:]]
            context[unit].setValues(TABLES[table], addr, values)
        print("OK", flush=True)
    loop.call_soon_threadsafe(done.set)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["tcp", "rtu-tcp", "serial"], default="tcp")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--device", default="")
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--units", default="1")
    ap.add_argument("--size", type=int, default=300)
    args = ap.parse_args()
    units = [int(u) for u in args.units.split(",") if u]
    context = make_context(units, args.size)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()

    if args.mode == "serial":
        # Units not in the context stay silent, as a missing device on a line does.
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args.device,
                                    baudrate=args.baud, ignore_missing_slaves=True)
        await server.start()
        print("READY", flush=True)
    else:
        framer = ModbusSocketFramer if args.mode == "tcp" else ModbusRtuFramer
        server = ModbusTcpServer(context, framer=framer, address=(args.host, args.port),
                                 allow_reuse_address=True, ignore_missing_slaves=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)

    threading.Thread(target=command_reader, args=(loop, context, done), daemon=True).start()
    await done.wait()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
