#!/usr/bin/env python3
"""Writes src/config/country_table.inc: the built-in country table.

Names come from Debian's iso-codes package (the ISO 3166-1 list and its Russian
translations); the rows whose names providers spell in their own ways, and
Kosovo, are written out below by hand. The build uses the committed output; run
this script again only to refresh it:

    python3 scripts/gen_countries.py [output]
"""

import gettext
import json
import sys
from pathlib import Path

ISO_JSON = "/usr/share/iso-codes/json/iso_3166-1.json"
ISO_RU_MO = "/usr/share/locale/ru/LC_MESSAGES/iso_3166-1.mo"
DEFAULT_OUT = Path(__file__).resolve().parent.parent / "src/config/country_table.inc"

# Rows given in full: code -> (Russian short name, English short name, aliases).
FIXED = {
    "ad": ("Андорра", "Andorra",
           ["Andorra", "Principality of Andorra", "Андорра", "Княжество Андорра"]),
    "ae": ("ОАЭ", "United Arab Emirates",
           ["United Arab Emirates", "ОАЭ", "UAE", "Emirates", "Эмираты"]),
    "cd": ("ДР Конго", "DR Congo",
           ["Congo, The Democratic Republic of the", "DR Congo", "ДР Конго", "DRC",
            "Congo-Kinshasa"]),
    "cg": ("Конго", "Congo",
           ["Congo", "Republic of the Congo", "Конго", "Республика Конго",
            "Congo-Brazzaville"]),
    "ci": ("Кот-д’Ивуар", "Côte d’Ivoire",
           ["Côte d'Ivoire", "Côte d’Ivoire", "Republic of Côte d'Ivoire", "Кот-д’Ивуар",
            "Республика Кот-д'Ивуар", "Ivory Coast"]),
    "cz": ("Чехия", "Czechia",
           ["Czech Republic", "Czechia", "Чехия", "Чешская Республика", "Czech"]),
    "de": ("Германия", "Germany",
           ["Federal Republic of Germany", "Germany", "Германия",
            "Федеративная Республика Германия"]),
    "gb": ("Великобритания", "United Kingdom",
           ["United Kingdom", "United Kingdom of Great Britain and Northern Ireland",
            "Великобритания", "Соединённое Королевство Великобритании и Северной Ирландии",
            "UK", "U.K.", "Great Britain", "Britain", "Англия"]),
    "kp": ("КНДР", "North Korea",
           ["Democratic People's Republic of Korea", "Korea, Democratic People's Republic of",
            "North Korea", "КНДР", "Корейская Народно-Демократическая Республика",
            "Северная Корея", "DPRK"]),
    "kr": ("Южная Корея", "South Korea",
           ["Korea, Republic of", "South Korea", "Южная Корея", "Korea", "Republic of Korea",
            "Корея"]),
    "la": ("Лаос", "Laos", ["Lao People's Democratic Republic", "Laos", "Лаос", "Lao PDR"]),
    "md": ("Молдова", "Moldova",
           ["Moldova", "Moldova, Republic of", "Republic of Moldova", "Молдавия", "Молдова",
            "Республика Молдова"]),
    "nl": ("Нидерланды", "Netherlands",
           ["Kingdom of the Netherlands", "Netherlands", "Королевство Нидерландов",
            "Нидерланды"]),
    "ru": ("Россия", "Russia", ["Russia", "Russian Federation", "Россия", "RF", "РФ"]),
    "tr": ("Турция", "Turkey", ["Republic of Türkiye", "Turkey", "Türkiye", "Турция"]),
    "tw": ("Тайвань", "Taiwan",
           ["Taiwan", "Taiwan, Province of China", "Китайская провинция Тайвань", "Тайвань"]),
    "us": ("США", "United States",
           ["United States", "United States of America", "США",
            "Соединённые Штаты Америки", "USA", "U.S.A.", "Америка"]),
    "xk": ("Косово", "Kosovo", ["Kosovo", "Косово"]),
}

# English short names where the list form is inverted, formal or carries a
# note in brackets.
EN_SHORT = {
    "bn": "Brunei",
    "fm": "Micronesia",
    "ps": "Palestine",
    "sx": "Sint Maarten",
    "vg": "British Virgin Islands",
    "vi": "U.S. Virgin Islands",
}

# Russian short names where the translation is missing, formal or unusual.
RU_SHORT = {
    "bn": "Бруней",
    "cf": "Центральноафриканская Республика",
    "do": "Доминиканская Республика",
    "fk": "Фолклендские острова",
    "fm": "Микронезия",
    "hm": "Остров Херд и острова Макдональд",
    "mf": "Сен-Мартен",
    "mp": "Северные Марианские острова",
    "sh": "Остров Святой Елены",
    "sx": "Синт-Мартен",
    "sy": "Сирия",
    "tf": "Французские Южные территории",
    "um": "Внешние малые острова США",
    "va": "Ватикан",
    "vg": "Британские Виргинские острова",
    "vi": "Американские Виргинские острова",
}


def clean(text):
    """Drops stress marks (they would split words) and a leading article."""
    text = text.replace("\u0301", "").strip()
    if text.startswith("the "):
        text = text[4:]
    return text


def build_rows():
    entries = json.load(open(ISO_JSON, encoding="utf-8"))["3166-1"]
    ru_mo = gettext.GNUTranslations(open(ISO_RU_MO, "rb"))

    def russian(text):
        """The Russian translation of `text`, or None when there is none."""
        if not text:
            return None
        translated = ru_mo.gettext(text)
        return clean(translated) if translated != text else None

    rows = {}
    for entry in entries:
        cc = entry["alpha_2"].lower()
        if cc in FIXED:
            rows[cc] = FIXED[cc]
            continue
        name = entry["name"]
        common = entry.get("common_name")
        official = entry.get("official_name")
        en = EN_SHORT.get(cc) or common or name
        ru = RU_SHORT.get(cc) or russian(common) or russian(name)
        if not ru:
            sys.exit(f"no Russian name for {cc}")
        # Both short names, the list form, the formal name and its translation;
        # the translation of the list form is left out because it is usually the
        # formal name spelt differently.
        # Spellings that differ only in case match alike; the short names' wins.
        names = {}
        for candidate in (en, ru, clean(name), common and clean(common), russian(common),
                          official and clean(official), russian(official)):
            if candidate:
                names.setdefault(candidate.casefold(), candidate)
        rows[cc] = (ru, en, sorted(names.values()))
    for cc, row in FIXED.items():
        rows.setdefault(cc, row)
    if len(rows) != 250:
        sys.exit(f"expected 250 rows, got {len(rows)}")
    return [(cc, *rows[cc]) for cc in sorted(rows)]


def literal(text):
    return json.dumps(text, ensure_ascii=False)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUT
    rows = build_rows()
    lines = [
        "// Generated by scripts/gen_countries.py from Debian's iso-codes data and the",
        "// hand-written rows in that script. Do not edit; run the script again.",
        "// Included by countries.cpp inside its anonymous namespace.",
        "",
    ]
    for cc, ru, en, aliases in rows:
        items = ", ".join(literal(a) for a in aliases)
        lines.append(f"constexpr std::string_view kAliases_{cc}[] = {{{items}}};")
    lines.append("")
    lines.append("constexpr CountryRow kCountryRows[] = {")
    for cc, ru, en, _ in rows:
        lines.append(f"    {{{literal(cc)}, {literal(ru)}, {literal(en)}, kAliases_{cc}}},")
    lines.append("};")
    out.write_text("\n".join(lines) + "\n", encoding="utf-8")

    counts = {}
    for row in rows:
        counts[len(row[3])] = counts.get(len(row[3]), 0) + 1
    print(f"wrote {out}: {len(rows)} rows; rows by alias count: {dict(sorted(counts.items()))}")


if __name__ == "__main__":
    main()
