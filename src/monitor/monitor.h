#pragma once

// The connection monitor: a background loop that checks, 15 seconds after it
// starts and then 20 seconds after each check ends, whether traffic still leaves
// through the proxy and whether the corporate VPN is up. It counts failed exit
// checks in a row and answers them (a failover run at the configured threshold,
// or a reconnect to the current server at the third failure), restores the
// corporate bridge instance when the VPN is up without it, stops it when the VPN
// is gone, and keeps the VPN connected in the "keepalive" reconnect mode with a
// series of reconnect attempts. Results go to the monitor state (state.h).
//
// Every network change, the bridge stop on VPN loss included, runs inside the
// network-change runner; switches of the core go through the failover switch
// runner, which keeps a connected corporate VPN. Every wait goes through the
// clock, and Stop ends the loop and every task it started.

#include <stop_token>
#include <string_view>

#include "common/clock.h"
#include "config/corp.h"

namespace velmora::monitor {

// User-facing texts of the monitor's checks.
inline constexpr std::string_view kEventWaitThreshold =
    "проверка выхода не прошла; ожидаю порог автопереключения без перезапуска Smart PC/раздачи";
inline constexpr std::string_view kEventReconnect = "повторное подключение к текущему серверу";
inline constexpr std::string_view kEventCorpDropped =
    "корпоративный VPN отключён; Home и Server продолжают работать";
inline constexpr std::string_view kEventCorpRoutesNotReady =
    "корпоративный VPN подключён, но маршруты не готовы: ";
inline constexpr std::string_view kEventBridgeRestoreFailed =
    "не удалось восстановить локальный Corp-канал: ";
inline constexpr std::string_view kEventBridgeRestored =
    "корпоративный канал Velmora восстановлен без перезапуска Smart PC";
inline constexpr std::string_view kEventPlaneNotReady =
    "корпоративный VPN подключён, но канал не готов: ";
inline constexpr std::string_view kEventSeriesEnded =
    "корпоративный VPN не восстановлен; следующая серия попыток начнётся при очередной проверке";
inline constexpr std::string_view kEventCorpRestored = "корпоративный VPN автоматически восстановлен";
inline constexpr std::string_view kEventAttemptPrefix = "корпоративный VPN: попытка восстановления ";
inline constexpr std::string_view kNotConfirmed = "Windows не подтвердила подключение";

// Starts the monitor loop on a task of its own and returns at once; while a
// loop runs, a second Start does nothing. The shell calls it once, after it has
// installed the runners.
void Start();

// Ends the loop and every task it started (a failover run, a reconnect series)
// and waits for them; while it runs no new task starts. Afterwards nothing of
// the monitor runs until the next Start. Safe to call twice and without Start.
void Stop();

// Under the state mutex: false while a reconnect series runs; otherwise marks
// one running and answers true.
bool beginCorpRecoveryBurst();
// Clears the running mark, the reconnect attempt and the next retry time.
void finishCorpRecoveryBurst();

// Reads the verified status at once and then every 400 ms until it is
// "connected" (true) or `limit` has passed (false); a stop request ends the
// wait early (false).
bool waitCorpConnected(std::string_view name, clock::Duration limit, std::stop_token stop = {});

// The reconnect series started by a check after beginCorpRecoveryBurst agreed:
// up to `reconnect_attempts` attempts `reconnect_delay_seconds` apart, each
// inside the network-change runner. Always ends with finishCorpRecoveryBurst.
void runCorpRecoveryBurst(const config::Corp& settings, std::stop_token stop = {});

namespace detail {

// One check, and the same with an unexpected failure caught and logged (the
// loop's form).
void tick();
void safeTick();

// Test-only: waits for the tasks the checks started (a failover run, a
// reconnect series) to end, as Stop does, without ending the loop.
void WaitForTasksForTest();
// Test-only: while set, starting a task fails as a refused thread start does.
void SetTaskStartFailsForTest(bool fails);

}  // namespace detail

}  // namespace velmora::monitor
