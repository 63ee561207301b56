/*
 * Tests for the SQL processor base, driven through a subclass that counts executions and
 * invalidations. They check a new processor's defaults, that the rows-affected count starts again
 * with each execution, and when Execute invalidates a prepared statement. After each execution the
 * base remembers the parameters' hash. Once NotPrepared is false, any change since the last
 * execution calls Invalidate: a value, null state, type or parameter count. A change still counts
 * when the hash comes out equal.
 */
#include <gtest/gtest.h>

#include "schema/TolvanSQLProcessor.h"

using namespace tolvan;

namespace {

class TTestProcessor : public TTolvanSQLProcessor {
public:
  TTolvanCursor* Execute() override {
    // The base runs first, so its per-execution work happens before 3 is added, including starting
    // RowsAffected again from 0. That is why two ExecSQL calls both read 3.
    TTolvanSQLProcessor::Execute();
    ++Executions;
    SetRowsAffected(RowsAffected() + 3);
    return nullptr;
  }
  void Invalidate() override {
    // Counted before passing on, so Invalidations records each call the base makes while
    // Invalidated() still reports the base's own flag.
    ++Invalidations;
    TTolvanSQLProcessor::Invalidate();
  }

  int Executions = 0;
  int Invalidations = 0;
};

} // namespace

TEST(SQLProcessor, Defaults) {
  TTestProcessor P;
  EXPECT_EQ(P.SQL(), "");
  EXPECT_EQ(P.Params().Count(), 0);
  EXPECT_TRUE(P.NotPrepared());
  EXPECT_FALSE(P.Invalidated());
  EXPECT_FALSE(P.ReadOnlyResult());
  EXPECT_FALSE(P.RequestLive());
  EXPECT_FALSE(P.InMemory());
  EXPECT_EQ(P.RowsAffected(), 0);
  EXPECT_EQ(P.ParamsHash(), 0u);
  P.SetSQLText("select 1");
  EXPECT_EQ(P.SQL(), "select 1");
  // A null text leaves the SQL empty rather than failing.
  P.SetSQLText(nullptr);
  EXPECT_EQ(P.SQL(), "");
  P.ExecSQL();
  EXPECT_EQ(P.Executions, 1);
  EXPECT_EQ(P.RowsAffected(), 3);
  P.ExecSQL();
  EXPECT_EQ(P.RowsAffected(), 3); // the base starts every execution from 0
}

TEST(SQLProcessor, WithoutParametersNeverInvalidates) {
  TTestProcessor P;
  // Even when prepared, an empty parameter list gives nothing to compare, and its hash stays 0.
  P.SetNotPrepared(false);
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(P.Execute(), nullptr);
  EXPECT_EQ(P.Invalidations, 0);
  EXPECT_EQ(P.ParamsHash(), 0u);
}

TEST(SQLProcessor, InvalidatesWhenPreparedAndValuesChange) {
  TTestProcessor P;
  TTolvanSQLParam& A = P.Params().Add();
  A.SetName("a");
  A.SetAsInteger(1);

  P.Execute(); // not prepared yet: the values are only remembered
  EXPECT_EQ(P.Invalidations, 0);
  EXPECT_EQ(P.ParamsHash(), P.Params().Hash());
  // Before preparing, changes are only remembered; the later prepared execution compares against
  // 2, not 1.
  A.SetAsInteger(2);
  P.Execute();
  EXPECT_EQ(P.Invalidations, 0);

  P.SetNotPrepared(false);
  P.Execute(); // unchanged since the last execution
  EXPECT_EQ(P.Invalidations, 0);
  EXPECT_FALSE(P.Invalidated());

  A.SetAsInteger(3);
  P.Execute();
  EXPECT_EQ(P.Invalidations, 1);
  EXPECT_TRUE(P.Invalidated());
  EXPECT_EQ(P.ParamsHash(), P.Params().Hash());
  // The flag lasts only until the next execution that finds no change.
  P.Execute();
  EXPECT_EQ(P.Invalidations, 1);
  EXPECT_FALSE(P.Invalidated());

  // Null, type and count changes all count.
  A.SetNull();
  P.Execute();
  EXPECT_EQ(P.Invalidations, 2);
  // The same number 3 held as another integer type is still a change, and so is the switch back.
  A.Clear(tvtSignedInt16);
  A.SetAsSmallInt(3);
  P.Execute();
  EXPECT_EQ(P.Invalidations, 3);
  A.Clear(tvtInteger);
  A.SetAsInteger(3);
  P.Execute();
  EXPECT_EQ(P.Invalidations, 4);
  P.Params().Add().SetName("b");
  P.Execute();
  EXPECT_EQ(P.Invalidations, 5);
}

// The hash names the values of the last execution, not those set since, whatever their type.
TEST(SQLProcessor, ParamsHashIsTheLastExecutions) {
  TTestProcessor P;
  TTolvanSQLParam& A = P.Params().Add();
  A.SetName("a");
  TTolvanSQLParam& B = P.Params().Add();
  B.SetName("b");
  A.Clear(tvtString);
  A.SetAsString("text");
  B.SetNull();
  P.Execute();
  const uint32_t Executed = P.Params().Hash();
  EXPECT_EQ(P.ParamsHash(), Executed);
  // Both parameters change type after the execution, so the current hash moves while ParamsHash
  // keeps the executed one.
  A.Clear(tvtInteger);
  A.SetAsInteger(7);
  B.Clear(tvtFloat);
  B.SetAsDouble(2.5);
  EXPECT_NE(P.Params().Hash(), Executed);
  EXPECT_EQ(P.ParamsHash(), Executed);
  P.Execute();
  EXPECT_EQ(P.ParamsHash(), P.Params().Hash());
}

// Byte 49 and the string '1' share a value hash; the change must still reach the commands.
TEST(SQLProcessor, ChangeWithEqualHashInvalidates) {
  TTestProcessor P;
  TTolvanSQLParam& A = P.Params().Add();
  A.SetName("a");
  A.SetAsByte(49);
  P.Execute();
  P.SetNotPrepared(false);
  const uint32_t Before = P.ParamsHash();

  A.Clear(tvtString);
  A.SetAsString("1");
  // This pins the premise: the hashes are equal, so the invalidation can only come from comparing
  // the values themselves.
  ASSERT_EQ(P.Params().Hash(), Before);
  P.Execute();
  EXPECT_EQ(P.Invalidations, 1);
}
