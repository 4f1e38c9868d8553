// The send request as the commands read it: the object form with only its
// eight members, strict types, one fault (bad keys in ascending key order
// before missing members in declaration order), and the array of 7 or 8
// values.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-ai/send/send_request_reader.h"

namespace kiv::ai {
namespace {

using json::Value;

// The baseline from which the object cases below are derived: all eight members present and valid.
// The spaces round `to` and the newline that ends the body are there so that a reader which
// trimmed its input would fail the exact comparison in ReadsValuesAsSent.
Value full() {
  return Value{{"confirmationToken", "tok"}, {"draftId", "d-1"},
               {"accountId", "acc-1"},       {"to", " a@b.test "},
               {"subject", "Re: x"},         {"body", "b\n"},
               {"humanApproved", true},      {"clientClaim", "confirmSend"}};
}

// Removes the member itself, where with(key, nullptr) keeps it and sets it to null; the tests need
// both, since a missing required member and a null one are different faults.
Value without(const char* key) {
  Value v = full();
  v.erase(key);
  return v;
}

// Replaces a member or adds one: with("to", "") overwrites the recipient, while with("ninth",
// nullptr) leaves the eight alone and makes a ninth.
Value with(const char* key, Value value) {
  Value v = full();
  v[key] = std::move(value);
  return v;
}

TEST(SendRequestReader, ReadsValuesAsSent) {
  auto read = read_send_request(full());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (SendRequest{.confirmationToken = "tok",
                                .draftId = "d-1",
                                .accountId = "acc-1",
                                .to = " a@b.test ",
                                .subject = "Re: x",
                                .body = "b\n",
                                .humanApproved = true,
                                .clientClaim = AutonomyLevel::confirmSend}));
  // Absent and null are both none.
  for (const char* key : {"confirmationToken", "clientClaim"}) {
    // Two keys in two forms give four reads. The expectation is the full request with just that
    // one member reset, so each read also shows that the other seven are unaffected.
    for (const Value& v : {without(key), with(key, nullptr)}) {
      auto r = read_send_request(v);
      ASSERT_TRUE(r) << r.error();
      SendRequest expected = *read;
      if (std::string_view(key) == "confirmationToken") expected.confirmationToken.reset();
      if (std::string_view(key) == "clientClaim") expected.clientClaim.reset();
      EXPECT_EQ(*r, expected) << v.dump();
    }
  }
  // An empty string is still a string: the reader judges the type of `to` and leaves its content
  // alone.
  auto empty_to = read_send_request(with("to", ""));
  ASSERT_TRUE(empty_to);
  EXPECT_EQ(empty_to->to, "");
  // What the review card sends to confirm and then to send differ only in
  // the token.
  auto confirm = read_send_request(without("confirmationToken"));
  ASSERT_TRUE(confirm);
  SendRequest sent = *confirm;
  sent.confirmationToken = "tok";
  EXPECT_EQ(sent, *read);
}

TEST(SendRequestReader, RefusesOneFaultAtATime) {
  const std::string members =
      "expected one of `confirmationToken`, `draftId`, `accountId`, `to`, `subject`, `body`, "
      "`humanApproved`, `clientClaim`";
  // Holds all eight members plus `zeta`, so its two faults are a wrong type and an unknown key,
  // with nothing missing.
  Value two_bad = full();
  two_bad["zeta"] = 1;
  two_bad["body"] = 3;  // "body" < "zeta": the type fault comes first
  // Lacks `draftId` and has an array for `to`. The expected answer is the type fault, because the
  // members present are checked before missing ones are looked for.
  Value missing_and_bad = without("draftId");
  missing_and_bad["to"] = Value::array({"a@b.test"});
  // A null `error` means the loop checks only that the value is refused; those two texts are
  // compared in full after it. The empty object names `draftId`, not `confirmationToken`, because
  // the token is declared first but may be absent.
  const struct {
    Value value;
    const char* error;
  } cases[] = {
      {Value::object(), "missing field `draftId`"},
      {without("humanApproved"), "missing field `humanApproved`"},
      {without("accountId"), "missing field `accountId`"},
      {with("ninth", nullptr), nullptr},  // any ninth key
      {with("to", Value::array({"a@b.test"})), "invalid type: sequence, expected a string"},
      {with("draftId", nullptr), "invalid type: null, expected a string"},
      {with("humanApproved", "true"), "invalid type: string \"true\", expected a boolean"},
      {with("confirmationToken", 5), "invalid type: integer `5`, expected a string"},
      {with("clientClaim", "ConfirmSend"), nullptr},
      {two_bad, "invalid type: integer `3`, expected a string"},
      {missing_and_bad, "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_send_request(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
  }
  auto ninth = read_send_request(with("ninth", nullptr));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "unknown field `ninth`, " + members);
  // Variant names are matched with their case: "confirmSend" is read in full(), "ConfirmSend" is
  // refused.
  auto claim = read_send_request(with("clientClaim", "ConfirmSend"));
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(),
            "unknown variant `ConfirmSend`, expected one of `confirmAll`, `confirmSend`, "
            "`whitelistAuto`");
}

TEST(SendRequestReader, PositionalFormOfSevenOrEightValues) {
  // The values stand in declaration order, so position 0 is the token and position 7 the client
  // claim.
  const Value eight =
      Value::array({"tok", "d-1", "acc-1", " a@b.test ", "Re: x", "b\n", true, "confirmSend"});
  auto read = read_send_request(eight);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *read_send_request(full()));
  // The null keeps the token's place, so the draft id still lands at position 1; the eighth value,
  // left off the end, reads as no claim.
  auto seven = read_send_request(Value::array({nullptr, "d-1", "acc-1", "t", "s", "b", false}));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->confirmationToken, std::nullopt);
  EXPECT_EQ(seven->clientClaim, std::nullopt);
  EXPECT_FALSE(seven->humanApproved);

  // Six values fill positions 0 to 5, so `humanApproved` at position 6 is the first one missing,
  // and that is the number in the message.
  auto six = read_send_request(Value::array({nullptr, "d-1", "acc-1", "t", "s", "b"}));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "invalid length 6, expected struct SendRequest with 8 elements");
  auto none = read_send_request(Value::array());
  ASSERT_FALSE(none);
  // The token may be left out only off the end: the first missing required
  // position is the draft id's.
  EXPECT_EQ(none.error(), "invalid length 1, expected struct SendRequest with 8 elements");
  Value nine = eight;
  nine.push_back(1);
  auto too_many = read_send_request(nine);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "invalid length 9, expected fewer elements in array");
  // A wrong type inside the array gives the same words as in the object form, without naming the
  // position.
  auto wrong = read_send_request(Value::array({nullptr, "d-1", "acc-1", "t", "s", "b", "yes"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"yes\", expected a boolean");
  auto text = read_send_request("req");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid type: string \"req\", expected struct SendRequest");
}

}  // namespace
}  // namespace kiv::ai
