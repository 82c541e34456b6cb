/*
 * Tests how one rejection is picked when several routes refuse a request: first pair by pair
 * through a table, then by adding four in a row to one collector.
 */
#include "service/hub/routes.h"

#include <array>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

Rejection make(RejectionKind kind) { return Rejection{kind, "k" + std::to_string(static_cast<int>(kind))}; }

TEST(RankRejections, FollowsTheRankingTable) {
  using K = RejectionKind;
  struct Row {
    const char* label;
    K later;
    K earlier;
    bool later_wins;
  };
  // A wrong method (405) loses to the other kinds listed, even a 400 with its lower number;
  // otherwise the higher status wins, and a tie goes to the later one.
  const std::array rows{
      Row{"405 earlier loses to 415 later", K::UnsupportedContentType, K::WrongMethod, true},
      Row{"405 later loses to 400 earlier", K::WrongMethod, K::BodyMalformed, false},
      Row{"405 vs 405: later wins (equal)", K::WrongMethod, K::WrongMethod, true},
      Row{"higher status wins: 415 later over 400 earlier", K::UnsupportedContentType, K::BodyUnreadable, true},
      Row{"higher status wins: 415 earlier over 400 later", K::BodyMalformed, K::UnsupportedContentType, false},
      Row{"equal 400: later wins", K::BodyUnreadable, K::BodyMalformed, true},
      Row{"413 beats 400", K::BodyMalformed, K::BodyTooLarge, false},
      Row{"405 loses even to a lower status", K::WrongMethod, K::BodyUnreadable, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Rejection later = make(row.later);
    const Rejection earlier = make(row.earlier);
    // Compares addresses, not contents: in the 405 vs 405 row both objects hold the same kind and
    // text, so only identity shows which was picked.
    EXPECT_EQ(&rank_rejections(later, earlier), row.later_wins ? &later : &earlier);
  }
}

TEST(RouteRejection, FoldKeepsTheWinnerAcrossFourRoutes) {
  RouteRejection collected;
  EXPECT_TRUE(collected.not_found());
  // The 415 displaces the first 405, then outlasts two later ones.
  collected.add(make(RejectionKind::WrongMethod));             // ping
  collected.add(make(RejectionKind::UnsupportedContentType));  // start
  collected.add(make(RejectionKind::WrongMethod));             // stop
  collected.add(make(RejectionKind::WrongMethod));             // logs
  // Fatal on failure, so chosen() is not asked of an empty collector.
  ASSERT_FALSE(collected.not_found());
  EXPECT_EQ(collected.chosen().kind, RejectionKind::UnsupportedContentType);
}

}  // namespace
}  // namespace norvale::hub
