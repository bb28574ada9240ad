import { describe, expect, it } from "vitest";
import { flagCode, pickerCountries, serverLabel, stripFlag } from "../src/lib/labels.js";

describe("stripFlag", () => {
  it.each([
    ["🇺🇸 US | New York", "New York"],
    ["🇩🇪  Frankfurt", "Frankfurt"],
    ["DE - Frankfurt", "Frankfurt"],
    ["DE – Frankfurt", "Frankfurt"],
    ["DE—Frankfurt", "Frankfurt"],
    ["[NL] Amsterdam", "Amsterdam"],
    ["[NL]·Amsterdam", "Amsterdam"],
    ["FI: Helsinki", "Helsinki"],
    ["JP Tokyo", "Tokyo"],
    ["  🇯🇵 JP · Tokyo 2  ", "Tokyo 2"],
    ["USA East", "USA East"],
    ["De Frankfurt", "De Frankfurt"],
    ["DE", "DE"],
    ["🇩🇪", "🇩🇪"],
    ["DE | ", "DE |"],
    ["Server-1", "Server-1"],
    ["", ""],
  ])("%j -> %j", (name, want) => {
    expect(stripFlag(name)).toBe(want);
  });
});

describe("serverLabel", () => {
  it.each([
    [{ display_name: " Frankfurt fast ", name: "DE | x", address: "a.example" }, "Frankfurt fast"],
    [{ display_name: "", name: "🇩🇪 DE | Frankfurt", address: "a.example" }, "Frankfurt"],
    [{ name: "   ", address: " 203.0.113.5 " }, "203.0.113.5"],
    [{ name: 5, address: "a.example" }, "a.example"],
    [null, ""],
  ])("%j", (profile, want) => {
    expect(serverLabel(profile)).toBe(want);
  });
});

describe("flagCode", () => {
  it.each([
    ["ru", "ru"],
    [" DE ", "de"],
    ["", ""],
    ["xyz", ""],
    ["../x", ""],
    ["r1", ""],
    ["ру", ""],
    ["a/", ""],
    [null, ""],
  ])("%j -> %j", (cc, want) => {
    expect(flagCode(cc)).toBe(want);
  });
});

describe("the country picker", () => {
  const countries = [
    { cc: "ae", ru: "ОАЭ", en: "United Arab Emirates" },
    { cc: "de", ru: "Германия", en: "Germany" },
    { cc: "ee", ru: "Эстония", en: "Estonia" },
    { cc: "at", ru: "Австрия", en: "Austria" },
    { cc: "zz", ru: "", en: "" },
  ];
  const codes = (list) => list.map((c) => c.cc);

  it("orders the countries by their name in the page's language", () => {
    expect(codes(pickerCountries(countries, "", "ru"))).toEqual(["at", "de", "ae", "ee", "zz"]);
    expect(codes(pickerCountries(countries, "", "en"))).toEqual(["at", "ee", "de", "ae", "zz"]);
  });

  it("finds by code or by the name in the page's language", () => {
    expect(codes(pickerCountries(countries, " E ", "en"))).toEqual(["ee", "de", "ae"]);
    expect(codes(pickerCountries(countries, "гер", "ru"))).toEqual(["de"]);
    expect(codes(pickerCountries(countries, "гер", "en"))).toEqual([]);
  });
});
