/*
 * Builds the development server list and its pictures from one constant table, with no stored
 * state. serverList walks the table and asks population for a count that depends only on the
 * entry, its index and the minute. It also forms image addresses from the slugs, the same keys by
 * which serverImage finds an entry and draws its picture.
 */
#include "tools/devservice/catalog.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace devservice {
namespace {

struct Entry {
  const char* slug;
  const char* name;
  const char* description;  // empty for a server that publishes none
  int64_t players;          // typical population
  int64_t capacity;
  const char* joinCode;
  const char* colour;  // background of the placeholder image
};

// Entries are filled by position, so values must follow the field order of Entry. Slugs must stay
// unique because serverImage returns the first match. The index feeds population, so moving an
// entry changes its drift.
constexpr std::array kServers = {
    Entry{"northbay", "Northbay Roleplay", "Serious RP | whitelisted police & EMS | custom housing",
          187, 256, "k3x9pa", "#1f6feb"},
    Entry{"pillbox", "Pillbox Heights RP", "Economy-driven roleplay with player-run businesses",
          142, 200, "v8q2md", "#8957e5"},
    Entry{"sandyshores", "Sandy Shores Life", "Rural RP, farming, trucking and a bit of crime", 64,
          128, "d7r4tz", "#d29922"},
    Entry{"vinewood", "Vinewood Nights", "Nightlife, racing crews and street culture", 98, 128,
          "m2w6yc", "#db61a2"},
    Entry{"paleto", "Paleto Bay Community", "New-player friendly, no whitelist, active staff", 41,
          64, "p5n1hb", "#3fb950"},
    Entry{"lsdrift", "LS Drift Club", "Tandem drifting, custom tracks, weekly events", 23, 48,
          "f9t3ks", "#f85149"},
    Entry{"blaine", "Blaine County Sheriff RP", "Law-enforcement focused RP with training academy",
          76, 96, "h4c8lw", "#a5d6ff"},
    Entry{"cayoperico", "Cayo Perico Survival", "Hardcore survival, permadeath, loot and bases", 12,
          32, "z6e2rn", "#2ea043"},
    Entry{"downtown", "Downtown Racing League", "", 35, 64, "r1y7gq", "#ffa657"},
    Entry{"mirrorpark", "Mirror Park Stories",
          "Story-driven RP with weekly arcs and voice-only policy", 110, 160, "s3j5vx", "#79c0ff"},
    Entry{"grapeseed", "Grapeseed Farm Sim", "Relaxed farming, fishing and hunting economy", 8, 48,
          "g8u4fe", "#7ee787"},
    Entry{"fortzancudo", "Fort Zancudo Warfare", "Team-based military battles, 32v32", 58, 64,
          "w2b9oa", "#6e7681"},
    Entry{"delperro", "Del Perro Beach Party", "Casual freeroam, minigames and jet-skis", 17, 100,
          "b7m3dy", "#ff7b72"},
    Entry{"chumash", "Chumash Coastal RP", "Small community, French and English", 29, 48, "c4k6pt",
          "#d2a8ff"},
};

// A small, repeatable drift of the population per minute and per server.
int64_t population(const Entry& entry, int64_t minute, size_t index) {
  // Unsigned arithmetic wraps on overflow, so a large minute is harmless. The same minute and
  // index give the same mix, which keeps repeated requests within a minute equal.
  uint64_t mix = static_cast<uint64_t>(minute) * 2654435761u + index * 40503u;
  // A tenth of the capacity, but at least 2 so that small servers still vary.
  int64_t spread = std::max<int64_t>(entry.capacity / 10, 2);
  // The remainder runs from 0 to 2 * spread, so the drift runs from -spread to +spread. For
  // Pillbox at minute 0: index 1 gives mix 40503, spread 20, remainder 36 of 41, drift 16 and a
  // count of 158.
  int64_t drift = static_cast<int64_t>(mix % static_cast<uint64_t>(2 * spread + 1)) - spread;
  // Keeps the count within 0 and the capacity for entries whose usual population lies near either
  // end; 58 + 6 just reaches 64 for Fort Zancudo.
  return std::clamp<int64_t>(entry.players + drift, 0, entry.capacity);
}

}  // namespace

nlohmann::ordered_json serverList(std::string_view imageBase,
                                  std::chrono::system_clock::time_point now) {
  // Whole minutes since the clock's epoch; the seconds are dropped, so counts change only when the
  // minute does.
  int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < kServers.size(); ++i) {
    const Entry& entry = kServers[i];
    nlohmann::ordered_json server;
    // The slash is added here, so imageBase must not end in one.
    server["img"] = std::string(imageBase) + "/images/" + entry.slug + ".svg";
    server["name"] = entry.name;
    server["description"] = entry.description;
    server["players"] = population(entry, minute, i);
    server["serverCapacity"] = entry.capacity;
    server["link"] = std::string("fivem://connect/cfx.re/join/") + entry.joinCode;
    list.push_back(std::move(server));
  }
  return list;
}

std::optional<std::string> serverImage(std::string_view slug) {
  for (const Entry& entry : kServers) {
    if (slug != entry.slug) continue;
    std::string initials;
    for (const char* c = entry.name; *c; ++c) {
      // Takes capitals that start a word, at most two: "LS Drift Club" gives "LD". The
      // first-character test comes first so that c[-1] is never read before the name. Only A to Z
      // get through, so the initials need no XML escaping.
      if ((c == entry.name || c[-1] == ' ') && *c >= 'A' && *c <= 'Z' && initials.size() < 2) {
        initials += *c;
      }
    }
    return std::string(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" "
               "viewBox=\"0 0 128 128\"><rect width=\"128\" height=\"128\" rx=\"16\" "
               "fill=\"") +
           entry.colour +
           "\"/><text x=\"64\" y=\"80\" font-family=\"sans-serif\" font-size=\"48\" "
           "font-weight=\"bold\" fill=\"#ffffff\" text-anchor=\"middle\">" +
           initials + "</text></svg>";
  }
  return std::nullopt;
}

}  // namespace devservice
