import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { enT, wrapper } from "../../test/english";
import { installFakeBridge } from "../../test/fakeBridge";
import { emptySlotConfig, managedSlot, type AiConfig } from "../catalog";
import { AiSettingsPanel } from "./AiSettingsPanel";
import { GMAIL_CONSENT_CHANGED_EVENT, type ManagedStatus } from "./types";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

const ok = (data: unknown) => ({ ok: true, data });
const fail = (code: string, message: string) => ({ ok: false, error: { code, message } });

const empty: AiConfig = { assistant: emptySlotConfig, summarizer: emptySlotConfig, embedding: emptySlotConfig };

const disclosure = (reviewId: string, extra: Record<string, string> = {}) => ({
  reviewId,
  provider: `Provider ${reviewId}`,
  termsUrl: `https://terms.test/${reviewId}`,
  retention: "30 days",
  deletion: "",
  processingRegion: "EU",
  ...extra,
});

const managedStatus = (extra: Partial<ManagedStatus> = {}): ManagedStatus => ({
  enabled: true,
  availableMicro: 5_000_000,
  reservedMicro: 250_000,
  debtMicro: 0,
  models: [
    { id: "m-1", name: "Managed One", dataPolicy: [disclosure("r-1"), disclosure("r-2")], inputRate: 1_500, outputRate: 6_000, cacheReadRate: 150, cacheWriteRate: 1_875 },
    { id: "m-2", name: "Managed Two", dataPolicy: [] },
  ],
  buckets: [],
  nextGrants: [],
  ...extra,
});

/**
 * The back end for the panel: a configuration store that answers what it
 * stored, and a table of other answers. Every call is recorded in order.
 */
function installBackend(answers: Record<string, Answer> = {}, initial: AiConfig = empty) {
  let stored: AiConfig = initial;
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const table: Record<string, Answer> = {
    ai_login_status: ok("loggedOut"),
    ai_translation_preference: ok({ enabled: false, online: true }),
    ai_managed_status: ok(managedStatus()),
    gmail_ai_consent_status: ok({ accounts: [] }),
    ai_config_get: () => ok(stored),
    ai_config_set: ({ cfg }: Record<string, unknown>) => {
      stored = cfg as AiConfig;
      return ok(stored);
    },
    ai_secret_set: ok(null),
    ai_test_connection: ok({ ok: true, latencyMs: 42, detail: "连接成功" }),
    ai_cloud_reviews_revoke: ({ reviewIds }: Record<string, unknown>) => {
      stored = { ...stored, cloudDataReviews: (stored.cloudDataReviews ?? []).filter((id) => !(reviewIds as string[]).includes(id)) };
      return ok(stored);
    },
    ...answers,
  };
  installFakeBridge(async (name, rawArgs) => {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    calls.push({ name, args });
    const answer = table[name];
    return (typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer) ?? ok(null);
  });
  const names = () => calls.map((c) => c.name);
  const after = (mark: number) => calls.slice(mark).map((c) => c.name).filter((n) => n.startsWith("ai_") && n !== "ai_translation_preference");
  return { calls, names, after, of: (name: string) => calls.filter((c) => c.name === name), stored: () => stored };
}

async function openPanel() {
  const utils = render(<AiSettingsPanel />, { wrapper });
  await screen.findByTestId("account-login-signed-out");
  await waitFor(() => expect(screen.getByTestId("managed-credits")).not.toHaveTextContent(enT("ai.managed.loading")));
  return utils;
}

const pick = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const notice = () => screen.findByTestId("ai-notice");

describe("AI settings panel: storing", () => {
  it("stores the key as typed, then the whole configuration; the key leaves the field and is kept nowhere", async () => {
    const backend = installBackend();
    const { container } = await openPanel();
    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    fireEvent.change(screen.getByTestId("ai-api-key"), { target: { value: " sk-secret-123 " } });
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("ai-save"));
    expect(await notice()).toHaveTextContent(/^Saved\.$/);
    expect(backend.after(mark)).toEqual(["ai_secret_set", "ai_config_set"]);
    expect(backend.of("ai_secret_set")[0].args).toEqual({ slot: "assistant", providerId: "openai", secret: " sk-secret-123 " });
    expect(backend.of("ai_config_set")[0].args.cfg).toEqual({
      ...empty,
      assistant: { providerId: "openai", modelId: "gpt-6", baseUrl: "https://api.openai.com/v1", format: "openai_chat" },
    });
    expect(screen.getByTestId("ai-api-key")).toHaveValue("");
    expect(container.innerHTML).not.toContain("sk-secret");
    expect(JSON.stringify({ ...localStorage })).not.toContain("sk-secret");
  });

  it("stores only the configuration when the key field is blank", async () => {
    const backend = installBackend();
    await openPanel();
    pick("ai-provider", "deepseek");
    pick("ai-model", "deepseek-flash-responses");
    fireEvent.change(screen.getByTestId("ai-api-key"), { target: { value: "   " } });
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("ai-save"));
    await notice();
    expect(backend.after(mark)).toEqual(["ai_config_set"]);
    expect(backend.stored().assistant.format).toBe("openai_responses");
  });

  it.each([
    ["save", "ai-save"],
    ["test", "ai-test"],
  ])("stops a %s whose key cannot be stored before the configuration and the probe", async (_, button) => {
    const backend = installBackend({ ai_secret_set: fail("AI_UNAVAILABLE", "钥匙串不可用：credential save failed") });
    await openPanel();
    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    fireEvent.change(screen.getByTestId("ai-api-key"), { target: { value: "sk-1" } });
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId(button));
    expect(await notice()).toHaveTextContent(/^钥匙串不可用：credential save failed$/);
    expect(backend.after(mark)).toEqual(["ai_secret_set"]);
    // The typed key stays for another try.
    expect(screen.getByTestId("ai-api-key")).toHaveValue("sk-1");
  });

  it("shows the back end's message when the configuration cannot be stored, and tests nothing", async () => {
    const backend = installBackend({ ai_config_set: fail("STORAGE", "无法保存模型设置") });
    await openPanel();
    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("ai-test"));
    expect(await notice()).toHaveTextContent("无法保存模型设置");
    expect(backend.after(mark)).toEqual(["ai_config_set"]);
  });

  it.each<[string, unknown, RegExp, "ok" | "err"]>([
    ["a reached model", ok({ ok: true, latencyMs: 42, detail: "连接成功" }), /^Connected \(42 ms\)$/, "ok"],
    ["a failed probe", ok({ ok: false, latencyMs: 7, detail: "AUTH_INVALID_KEY: 401 Unauthorized" }), /^AUTH_INVALID_KEY: 401 Unauthorized$/, "err"],
    ["a refused test", fail("INVALID_ARGUMENT", "请先选择服务商、模型与端点，再测试连接"), /^请先选择服务商、模型与端点，再测试连接$/, "err"],
  ])("reports %s after storing key and configuration", async (_, answer, text, kind) => {
    const backend = installBackend({ ai_test_connection: answer });
    await openPanel();
    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    fireEvent.change(screen.getByTestId("ai-api-key"), { target: { value: "sk-1" } });
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("ai-test"));
    const shown = await notice();
    expect(shown).toHaveTextContent(text);
    expect(shown.className).toContain(kind);
    expect(backend.after(mark)).toEqual(["ai_secret_set", "ai_config_set", "ai_test_connection"]);
    expect(backend.of("ai_test_connection")[0].args).toEqual({
      slot: "assistant",
      cfg: { providerId: "openai", modelId: "gpt-6", baseUrl: "https://api.openai.com/v1", format: "openai_chat" },
    });
  });

  it("shows a load failure, keeps the other slots' edits across tabs and disables the embedding tab", async () => {
    installBackend({ ai_config_get: fail("INTERNAL", "配置状态异常，请重启应用") });
    await openPanel();
    expect(await notice()).toHaveTextContent("配置状态异常，请重启应用");
    pick("ai-provider", "openai");
    fireEvent.click(screen.getByTestId("ai-slot-summarizer"));
    expect(screen.queryByTestId("ai-notice")).toBeNull();
    expect(screen.getByTestId("ai-provider")).toHaveValue("");
    fireEvent.click(screen.getByTestId("ai-slot-assistant"));
    expect(screen.getByTestId("ai-provider")).toHaveValue("openai");
    const embedding = screen.getByTestId("ai-slot-embedding");
    expect(embedding).toBeDisabled();
    expect(embedding).toHaveAttribute("title", enT("ai.settings.embeddingUnavailable"));
  });

  it("lets nothing be chosen or stored before the stored configuration answers, so its late answer replaces no choice", async () => {
    let answerLoad!: () => void;
    const stored: AiConfig = { ...empty, summarizer: { providerId: "openai", modelId: "gpt-6", baseUrl: "https://api.openai.com/v1", format: "openai_chat" } };
    const backend = installBackend({
      ai_config_get: () => new Promise((done) => (answerLoad = () => done(ok(stored)))),
    });
    await openPanel();
    for (const id of ["ai-provider", "ai-model", "ai-test", "ai-save"]) expect(screen.getByTestId(id)).toBeDisabled();
    await act(async () => answerLoad());
    await waitFor(() => expect(screen.getByTestId("ai-provider")).toBeEnabled());
    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    fireEvent.click(screen.getByTestId("ai-save"));
    expect(await notice()).toHaveTextContent(enT("ai.settings.saved"));
    // The choice made after the load is stored beside the slot that was already stored.
    expect(backend.stored().assistant.modelId).toBe("gpt-6");
    expect(backend.stored().summarizer).toEqual(stored.summarizer);
  });

  it("shows the stored slot, and a provider change clears the model and the typed key", async () => {
    installBackend({}, {
      ...empty,
      assistant: { providerId: "zhipu", modelId: "glm-5.3-flash", baseUrl: "https://open.bigmodel.cn/api/coding/paas/v4", format: "openai_chat" },
    });
    await openPanel();
    await waitFor(() => expect(screen.getByTestId("ai-model")).toHaveValue("glm-5.3-flash"));
    fireEvent.change(screen.getByTestId("ai-api-key"), { target: { value: "k" } });
    pick("ai-provider", "moonshot");
    expect(screen.getByTestId("ai-model")).toHaveValue("");
    expect(screen.getByTestId("ai-api-key")).toHaveValue("");
    pick("ai-provider", "");
    expect(screen.getByTestId("ai-model")).toBeDisabled();
  });
});

describe("AI settings panel: managed slots and cloud consent", () => {
  it("saves an unconsented managed slot but will not test it; checking the box is local until the next save", async () => {
    const backend = installBackend();
    await openPanel();
    pick("ai-provider", "kiv-managed");
    pick("ai-model", "m-1");
    expect(screen.queryByTestId("ai-api-key")).toBeNull();
    expect(screen.getByTestId("ai-test")).toBeDisabled();
    let mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("ai-save"));
    expect(await notice()).toHaveTextContent(enT("ai.settings.cloudStopped"));
    expect(backend.after(mark)).toEqual(["ai_config_set"]);
    expect(backend.stored().assistant).toEqual(managedSlot("m-1"));

    mark = backend.calls.length;
    fireEvent.click(screen.getByTestId("cloud-accept"));
    expect(screen.getByTestId("cloud-accept")).toBeChecked();
    expect(backend.after(mark)).toEqual([]);
    expect(screen.getByTestId("ai-test")).toBeEnabled();
    fireEvent.click(screen.getByTestId("ai-test"));
    expect(await screen.findByText("Connected (42 ms)")).toBeInTheDocument();
    expect(backend.after(mark)).toEqual(["ai_config_set", "ai_test_connection"]);
    expect(backend.stored().cloudDataReviews).toEqual(["r-1", "r-2"]);
  });

  it("withdraws at once when the box is unchecked, keeping other reviews and unsaved edits", async () => {
    const backend = installBackend({}, { ...empty, assistant: managedSlot("m-1"), cloudDataReviews: ["keep", "r-1", "r-2"] });
    await openPanel();
    await waitFor(() => expect(screen.getByTestId("cloud-accept")).toBeChecked());
    let events = 0;
    const count = () => events++;
    window.addEventListener(GMAIL_CONSENT_CHANGED_EVENT, count);
    try {
      fireEvent.click(screen.getByTestId("ai-slot-summarizer"));
      pick("ai-provider", "openai");
      fireEvent.click(screen.getByTestId("ai-slot-assistant"));
      const mark = backend.calls.length;
      fireEvent.click(screen.getByTestId("cloud-accept"));
      await waitFor(() => expect(screen.getByTestId("cloud-accept")).not.toBeChecked());
      expect(backend.after(mark)).toEqual(["ai_cloud_reviews_revoke"]);
      expect(backend.of("ai_cloud_reviews_revoke")[0].args).toEqual({ reviewIds: ["r-1", "r-2"] });
      expect(events).toBe(1);
      // The next save carries the remaining review and the unsaved summarizer edit.
      fireEvent.click(screen.getByTestId("ai-save"));
      await notice();
      expect(backend.stored().cloudDataReviews).toEqual(["keep"]);
      expect(backend.stored().summarizer.providerId).toBe("openai");
    } finally {
      window.removeEventListener(GMAIL_CONSENT_CHANGED_EVENT, count);
    }
  });

  it("keeps the box checked and shows the message when the withdrawal fails", async () => {
    installBackend({ ai_cloud_reviews_revoke: fail("STORAGE", "无法保存模型设置") }, { ...empty, assistant: managedSlot("m-1"), cloudDataReviews: ["r-1", "r-2"] });
    await openPanel();
    await waitFor(() => expect(screen.getByTestId("cloud-accept")).toBeChecked());
    fireEvent.click(screen.getByTestId("cloud-accept"));
    expect(await notice()).toHaveTextContent("无法保存模型设置");
    expect(screen.getByTestId("cloud-accept")).toBeChecked();
  });

  it("lists each disclosure's terms and its non-blank lines; a model without disclosures cannot be accepted", async () => {
    installBackend({
      ai_managed_status: ok(
        managedStatus({
          models: [
            { id: "m-1", name: "One", dataPolicy: [disclosure("r-1"), disclosure("r-x", { termsUrl: "javascript:alert(1)", processingRegion: " " })] },
            { id: "m-2", name: "Two", dataPolicy: [] },
          ],
        }),
      ),
    });
    await openPanel();
    pick("ai-provider", "kiv-managed");
    pick("ai-model", "m-1");
    const box = screen.getByTestId("cloud-disclosure");
    const link = within(box).getByRole("link", { name: "Provider r-1" });
    expect(link).toHaveAttribute("href", "https://terms.test/r-1");
    expect(link).toHaveAttribute("target", "_blank");
    expect(link.getAttribute("rel")).toContain("noreferrer");
    expect(within(box).queryByRole("link", { name: "Provider r-x" })).toBeNull();
    expect(within(box).getByText("Provider r-x")).toBeInTheDocument();
    expect(within(box).getAllByText("Processing region: EU")).toHaveLength(1);
    expect(within(box).getAllByText("Retention: 30 days")).toHaveLength(2);
    expect(within(box).queryByText(/^Deletion/)).toBeNull();
    pick("ai-model", "m-2");
    expect(within(screen.getByTestId("cloud-disclosure")).getByText(enT("ai.settings.cloudUnavailable"))).toBeInTheDocument();
    expect(screen.queryByTestId("cloud-accept")).toBeNull();
  });

  it.each<[string, Partial<ManagedStatus>]>([
    ["the service is closed", { enabled: false }],
    ["no credits are left", { availableMicro: 0 }],
    ["there is a debt", { debtMicro: 1 }],
  ])("will not test a consented managed slot when %s", async (_, status) => {
    installBackend({ ai_managed_status: ok(managedStatus(status)) }, { ...empty, assistant: managedSlot("m-1"), cloudDataReviews: ["r-1", "r-2"] });
    await openPanel();
    await waitFor(() => expect(screen.getByTestId("cloud-accept")).toBeChecked());
    expect(screen.getByTestId("ai-test")).toBeDisabled();
    expect(screen.getByTestId("ai-save")).toBeEnabled();
  });

  it("shows a vanished managed model as unavailable and blocks its test", async () => {
    installBackend({}, { ...empty, assistant: managedSlot("gone"), cloudDataReviews: ["r-1"] });
    await openPanel();
    await waitFor(() => expect(screen.getByTestId("ai-model")).toHaveValue("gone"));
    expect(screen.getByRole("option", { name: "gone (currently unavailable)" })).toBeInTheDocument();
    expect(screen.getByTestId("ai-test")).toBeDisabled();
  });

  it("offers the managed provider first to the assistant slot", async () => {
    installBackend();
    await openPanel();
    const options = within(screen.getByTestId("ai-provider")).getAllByRole("option").map((o) => (o as HTMLOptionElement).value);
    expect(options.slice(0, 2)).toEqual(["", "kiv-managed"]);
  });
});

describe("AI settings panel: credits, translation and Gmail consent", () => {
  it("shows the balance, the nearest expiry and grant, and the state lines", async () => {
    const future = new Date(Date.now() + 86_400_000).toISOString();
    const later = new Date(Date.now() + 2 * 86_400_000).toISOString();
    const past = new Date(Date.now() - 86_400_000).toISOString();
    installBackend({
      ai_managed_status: ok(
        managedStatus({
          availableMicro: 1_234_567,
          buckets: [
            { expiresAt: later, remainingMicro: 2_000_000 },
            { expiresAt: future, remainingMicro: 500_000 },
            { expiresAt: past, remainingMicro: 9_000_000 },
          ],
          nextGrants: [{ at: past, creditsMicro: 1 }, { at: later, creditsMicro: 10_000_000 }],
        }),
      ),
    });
    await openPanel();
    const section = screen.getByTestId("managed-credits");
    expect(section).toHaveTextContent("Available 1.234567 · Reserved 0.25 · Debt 0 credits");
    expect(section).toHaveTextContent(`0.5 credits expire on ${new Date(future).toLocaleString("en-US")}`);
    expect(section).toHaveTextContent(`Next grant: 10 credits on ${new Date(later).toLocaleString("en-US")}`);
  });

  it.each<[string, unknown, string]>([
    ["closed", ok(managedStatus({ enabled: false })), enT("ai.managed.closed")],
    ["exhausted", ok(managedStatus({ availableMicro: 0 })), enT("ai.managed.exhausted")],
    ["without models", ok(managedStatus({ models: [] })), enT("ai.managed.noModels")],
    ["unreadable", fail("AI_ACCOUNT", "AUTH_INVALID_TOKEN: 请先登录 KIV 账号"), "AUTH_INVALID_TOKEN: 请先登录 KIV 账号"],
  ])("says when the service is %s", async (_, answer, text) => {
    installBackend({ ai_managed_status: answer });
    await openPanel();
    expect(screen.getByTestId("managed-credits")).toHaveTextContent(text);
  });

  it("switches mail translation when online and not while offline", async () => {
    let preference = { enabled: false, online: true };
    const backend = installBackend({
      ai_translation_preference: ({ enabled }: Record<string, unknown>) => {
        if (typeof enabled === "boolean") preference = { ...preference, enabled };
        return ok(preference);
      },
    });
    await openPanel();
    const toggle = screen.getByTestId("translation-preference");
    await waitFor(() => expect(toggle).toBeEnabled());
    fireEvent.click(toggle);
    await waitFor(() => expect(toggle).toBeChecked());
    expect(backend.of("ai_translation_preference").some((c) => c.args.enabled === true)).toBe(true);
    preference = { enabled: true, online: false };
    act(() => void window.dispatchEvent(new Event("offline")));
    await waitFor(() => expect(toggle).toBeDisabled());
    expect(screen.getByText(enT("ai.translate.preferenceOffline"))).toBeInTheDocument();
  });

  it("signed out, the translation switch asks for the sign-in rather than saying offline", async () => {
    installBackend({ ai_translation_preference: ok({ available: false, enabled: false, online: false }) });
    await openPanel();
    expect(await screen.findByText(enT("ai.translate.signInRequired"))).toBeInTheDocument();
    expect(screen.queryByText(enT("ai.translate.preferenceOffline"))).toBeNull();
    expect(screen.getByTestId("translation-preference")).toBeDisabled();
  });

  it("grants consent for the shown configuration, withdraws it, and reports a failed change", async () => {
    let accounts = [
      { accountId: "g1", email: "one@gmail.test", granted: true, active: false },
      { accountId: "g2", email: "two@gmail.test", granted: false, active: false },
    ];
    let refuse = false;
    const backend = installBackend({
      gmail_ai_consent_status: () => ok({ accounts }),
      gmail_ai_consent_set: ({ accountId, consent }: Record<string, unknown>) => {
        if (refuse) return fail("INVALID_ARGUMENT", "no");
        accounts = accounts.map((a) => (a.accountId === accountId ? { ...a, granted: consent !== null, active: consent !== null } : a));
        return ok(null);
      },
    });
    await openPanel();
    const section = await screen.findByTestId("gmail-ai-consent");
    expect(section).toHaveTextContent(enT("ai.gmailConsent.modelRequired"));
    const first = within(screen.getByTestId("gmail-consent-g1"));
    // Granted but not active: both buttons; no model yet: allowing waits.
    expect(first.getByRole("button", { name: enT("ai.gmailConsent.revoke") })).toBeEnabled();
    expect(first.getByRole("button", { name: enT("ai.gmailConsent.allow") })).toBeDisabled();

    pick("ai-provider", "openai");
    pick("ai-model", "gpt-6");
    expect(section).toHaveTextContent("openai · gpt-6");
    expect(section).toHaveTextContent("https://api.openai.com/v1");
    fireEvent.click(within(screen.getByTestId("gmail-consent-g2")).getByRole("button", { name: enT("ai.gmailConsent.allow") }));
    await waitFor(() =>
      expect(within(screen.getByTestId("gmail-consent-g2")).queryByRole("button", { name: enT("ai.gmailConsent.allow") })).toBeNull(),
    );
    const granted = backend.of("gmail_ai_consent_set")[0].args;
    expect(granted.accountId).toBe("g2");
    expect((granted.consent as AiConfig).assistant.modelId).toBe("gpt-6");
    expect(backend.of("ai_config_set")).toEqual([]);

    refuse = true;
    fireEvent.click(within(screen.getByTestId("gmail-consent-g1")).getByRole("button", { name: enT("ai.gmailConsent.revoke") }));
    expect(await within(section).findByRole("alert")).toHaveTextContent(enT("ai.gmailConsent.failed"));
  });

  it("hides the Gmail section when nothing is listed or the list cannot be read", async () => {
    installBackend({ gmail_ai_consent_status: fail("INTERNAL", "x") });
    await openPanel();
    expect(screen.queryByTestId("gmail-ai-consent")).toBeNull();
  });
});
