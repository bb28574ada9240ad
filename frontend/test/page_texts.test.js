// The texts the page itself shows come from its dictionary in the chosen
// language: the dialog's own button among them.

import { beforeAll, describe, expect, it } from "vitest";
import * as ReactModule from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { I18N } from "../src/lib/i18n.js";

let common;
beforeAll(async () => {
  // The page's modules take React from the global the vendor file sets.
  globalThis.React = ReactModule.default ?? ReactModule;
  common = await import("../src/ui/common.jsx");
});

function dialogHtml(t) {
  const { Modal, TextsContext } = common;
  const h = globalThis.React.createElement;
  return renderToStaticMarkup(
    h(TextsContext.Provider, { value: t }, h(Modal, { title: "T", content: "x", onClose: () => {}, onOk: () => {}, okLabel: "OK" })),
  );
}

describe("the dialog", () => {
  it("labels its cancel button from the dictionary of the page's language", () => {
    expect(I18N.en.cancel).toBe("Cancel");
    expect(I18N.ru.cancel).toBe("Отмена");
    const en = dialogHtml(I18N.en);
    expect(en).toContain(">Cancel</button>");
    expect(en).not.toMatch(/Отмена/);
    expect(dialogHtml(I18N.ru)).toContain(">Отмена</button>");
  });
});
