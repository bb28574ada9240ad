#pragma once

// Server failover: when the proxy exit keeps failing, the monitor switches the
// connection to a reserve server of the user's failover pool. A run orders the
// pool's other servers by their cached round trip, live-probes them until
// enough answer, gives up when the exit works again meanwhile, and then tries
// the live ones from fastest to slowest through the failover switch runner
// inside the network-change runner until one switch succeeds. Its progress, the
// last switch and the cooldown live in the monitor state.
//
// Candidates are carried by their stable profile ID, not by their position, and
// resolved to a position only where it is used: a profile deleted or moved
// while a run probes is then never switched to under another profile's name.

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/failover.h"

namespace velmora::monitor {

// User-facing texts of a failover run.
inline constexpr std::string_view kFailoverNoPool =
    "автопереключение не запущено: резервный пул не настроен";
inline constexpr std::string_view kFailoverNoReserve =
    "автопереключение не запущено: в пуле нет резервного сервера";
inline constexpr std::string_view kFailoverProbing =
    "активный сервер недоступен; проверяю резервный пул";
inline constexpr std::string_view kFailoverNoneLive =
    "автопереключение: доступных серверов в резервном пуле не найдено";
inline constexpr std::string_view kFailoverRecovered =
    "активный сервер восстановился; автопереключение отменено";
inline constexpr std::string_view kFailoverSettingsChanged =
    "автопереключение отменено: настройки изменились";
inline constexpr std::string_view kFailoverSwitchedPrefix =
    "автопереключение: подключён резервный сервер ";
inline constexpr std::string_view kFailoverAllFailed =
    "автопереключение: резервные серверы проверены, но подключиться не удалось";
// Why a switch was not made (not shown; the run goes on with the next one).
inline constexpr std::string_view kConnectionOff = "подключение уже выключено";
inline constexpr std::string_view kCandidateGone = "резервный сервер удалён из списка";

// The cooldown after a run that did not switch, in seconds.
inline constexpr int64_t kFailoverIdleCooldownSeconds = 60;

// A live-probed reserve server.
struct failoverCandidate {
  int Index = -1;       // position in the list at probe time
  int64_t RTTMS = 0;    // round trip of its live probe, milliseconds
  std::string StableID;  // which profile it is, whatever its position
};

// Under the state mutex: false while a run is under way or the cooldown has not
// ended; otherwise marks a run under way and answers true.
bool beginFailover(const config::FailoverSettings& settings);

// One run for the settings the starting check read. Always ends with
// finishFailover. A stop request ends it before its next probe or switch.
void runFailover(const config::FailoverSettings& settings, std::stop_token stop = {});

// Clears the running mark and sets the cooldown: `cooldown_seconds` after a
// switch, 60 seconds otherwise.
void finishFailover(bool switched, const config::FailoverSettings& settings);

// The pool without the active index and without repeats, those with a cached
// latency first (fastest first), then the rest; ties keep pool order.
std::vector<int> orderFailoverCandidates(const std::vector<int>& pool, int activeIndex,
                                         const std::map<int, int64_t>& cachedLatency);

}  // namespace velmora::monitor
