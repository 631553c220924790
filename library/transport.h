// The one road from the exports to the driver: a command packet sent with
// one synchronous device I/O control request on the board handle.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>

#include "packet.h"

namespace qedalib {

// 0 and -1 stand for "no board": no request is ever made on them.
bool IsNoBoard(HANDLE board);

// 1 when this process is a 32-bit process under WOW64, else 0. Settled on
// first use and kept for the life of the process.
int CheckWow64();

// The slot width this build sends. A 64-bit build cannot carry its
// addresses in 4-byte slots, so it always sends 8-byte slots; a 32-bit
// build sends 8-byte slots only under WOW64, where the driver is 64-bit.
SlotWidth PacketWidth();

// Sends one command. Returns 1 when the request succeeded, 0 when it failed
// or when no request was made (handle 0 or -1). Results come back only
// through the addresses among the arguments.
int SendPacket(HANDLE board, qeda::Command command, std::span<const SlotArg> args);

template <typename... Args>
int SendCommand(HANDLE board, qeda::Command command, Args... args) {
    static_assert(sizeof...(Args) <= kMaxArguments, "a packet carries at most 11 arguments");
    const std::array<SlotArg, sizeof...(Args)> list{SlotArg(args)...};
    return SendPacket(board, command, list);
}

// A reader's one result: preset 0, so a request that was not made (no
// board) or failed answers 0, then the command with the result's address
// after its other arguments.
template <typename T, typename... Args>
T QueryResult(HANDLE board, qeda::Command command, Args... args) {
    T result{};
    SendCommand(board, command, args..., &result);
    return result;
}

}  // namespace qedalib
