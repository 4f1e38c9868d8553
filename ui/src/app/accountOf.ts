// Which known account a message id or an event payload belongs to. Ids begin
// with the account id and ":", and account ids may themselves hold ":" or be
// prefixes of one another, so the longest matching id wins.

export function accountForPayload<T extends { id: string }>(accounts: readonly T[], payload: string): T | undefined {
  let best: T | undefined;
  for (const account of accounts) {
    if (payload.startsWith(`${account.id}:`) && (!best || account.id.length > best.id.length)) best = account;
  }
  return best;
}

/** The account id of a message: the longest known account prefix, else the text before the first ":". */
export function accountIdOfMessage(accounts: readonly { id: string }[], messageId: string): string {
  const known = accountForPayload(accounts, messageId);
  if (known) return known.id;
  const colon = messageId.indexOf(":");
  return colon >= 0 ? messageId.slice(0, colon) : messageId;
}
