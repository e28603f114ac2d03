#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks of the README, the docs and the copies that ship without them.

  .ci/check_docs.py [--file PATH=COPY]... CHECK...

CHECK is one or more of:
  links        every relative link, image and #anchor of the tracked Markdown
               files resolves: to a file of the repository, and to a heading
               (or <a id/name>) of the Markdown file it names
  ci-mentions  README.md names CI (the word CI, "continuous integration",
               the path .ci/) in exactly one sentence or line, which links
               to docs/testing.md
  copies       docs/reframe.1 and packaging/windows/README.md agree with
               README.md: the program's messages (read from app/ and
               reframe/), the exit statuses, the record tables
  messages     prints the program's messages, one a line (for the docs stage)
  all          links, ci-mentions and copies

--file PATH=COPY reads the file COPY wherever the check reads the
repository's PATH (README.md, docs/testing.md, docs/reframe.1, ...), as if
COPY stood there: to check a new README before it is committed, or a broken
copy. PATH is relative to the top of the repository.

Each finding is one line, FILE:LINE: what: why. The status is 0 when every
check asked for passes, 1 otherwise, 2 for a wrong command line.
"""

import html
import os
import re
import subprocess
import sys
import unicodedata
import urllib.parse

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = "README.md"
MANUAL = "docs/reframe.1"
WINDOWS_README = "packaging/windows/README.md"
TESTING = "docs/testing.md"
# Markdown files whose relative links resolve elsewhere than in the
# repository: only their links to places in themselves are followed here.
SHIPPED_ALONE = {
    WINDOWS_README: "its links resolve in the Windows zip's folder, where release-checks follows them",
}

overlay = {}  # repository path -> the file read in its place


def read(path):
    with open(overlay.get(path, os.path.join(TOP, path)), encoding="utf-8") as f:
        return f.read()


def repository_files():
    """The repository's files (tracked ones where git answers), and the copies given."""
    try:
        out = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode()
        files = {name for name in out.split("\0") if name}
    except (OSError, subprocess.CalledProcessError):
        files = set()
        for root, dirs, names in os.walk(TOP):
            dirs[:] = [d for d in dirs if not d.startswith(("build", ".git"))]
            for name in names:
                files.add(os.path.relpath(os.path.join(root, name), TOP))
    return files | set(overlay)


# --- Markdown --------------------------------------------------------------

FENCE = re.compile(r"^( *)(`{3,}(?=[^`]*$)|~{3,})(.*)$")
LIST_MARKER = re.compile(r"^( *)([-*+]|\d{1,9}[.)])( +|$)")


def markdown_lines(text):
    """(line number, line, in a fenced block) for each line; fence lines count as in.

    A fence is indented at most 3 columns past the content of the list item it
    stands in (past the margin outside lists); one indented further is text.
    """
    fence = None  # (its backticks or tildes, its list item's content column)
    items = []  # the content columns of the open list items, innermost last
    blank_before = True
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if fence is not None:
            if match and match.group(2)[0] == fence[0][0] and len(match.group(2)) >= len(fence[0]) \
                    and not match.group(3).strip() and len(match.group(1)) <= fence[1] + 3:
                fence = None
                blank_before = True
            yield number, line, True
            continue
        if not line.strip():
            blank_before = True
            yield number, line, False
            continue
        indent = len(line) - len(line.lstrip(" "))
        item = LIST_MARKER.match(line)
        # A line less indented than a list item's content ends the item,
        # unless it carries on the item's paragraph.
        if item or match or blank_before:
            while items and items[-1] > indent:
                items.pop()
        blank_before = False
        column = items[-1] if items else 0
        if match and indent - column <= 3:
            fence = (match.group(2), column)
            yield number, line, True
            continue
        if item:
            spaces = len(item.group(3))
            content = spaces if 1 <= spaces <= 4 and line[item.end():].strip() else 1
            items.append(len(item.group(1)) + len(item.group(2)) + content)
        yield number, line, False


def paragraphs(text):
    """The text outside fenced blocks a paragraph at a time: (its lines joined
    by newlines, the line number of each of its characters). A heading and a
    table row stand alone; a list item's first line starts a paragraph."""
    lines = []

    def joined():
        return "\n".join(line for _, line in lines), \
            [number for number, line in lines for _ in range(len(line) + 1)]

    for number, line, fenced in markdown_lines(text):
        alone = not fenced and (line.lstrip().startswith("|") or ATX_HEADING.match(line))
        if lines and (fenced or alone or not line.strip() or LIST_MARKER.match(line)):
            yield joined()
            lines.clear()
        if not fenced and line.strip():
            lines.append((number, line))
        if alone:
            yield joined()
            lines.clear()
    if lines:
        yield joined()


CODE_SPAN = re.compile(r"(?<![`\\])(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.S)


def without_code_spans(text):
    return CODE_SPAN.sub(lambda m: " " * len(m.group(0)), text)


LINK_TEXT = r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]"
INLINE_LINK = re.compile(r"!?" + LINK_TEXT +
                         r"\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                         r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
# [label]: target, but not a footnote's [^label]: text
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[(?!\^)([^\]]+)\]:\s*(<[^>]*>|\S+)", re.M)
ANCHOR_TAG = re.compile(r"<a\s[^>]*?\b(?:id|name)\s*=\s*(?:\"([^\"]*)\"|'([^']*)'|([^\s>]+))",
                        re.I)
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$")
HTML_TAG = re.compile(r"</?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?/?>|<!--.*?-->")
UNDERSCORE_EMPHASIS = re.compile(r"(?<!\w)(_+)(?=\S)(.+?)(?<=\S)\1(?!\w)")


def links(text):
    """(line number, target) of every inline link, image and reference
    definition; a link whose text wraps is on the line of its target."""
    found = []
    for paragraph, line_of in paragraphs(text):
        plain = without_code_spans(paragraph)
        for match in INLINE_LINK.finditer(plain):
            found.append((line_of[match.start(1)], match.start(1), match.group(1).strip("<>")))
        for match in REFERENCE_DEFINITION.finditer(plain):
            found.append((line_of[match.start(2)], match.start(2), match.group(2).strip("<>")))
    return [(number, target) for number, _, target in sorted(found)]


def heading_text(heading):
    """A heading's text as GitHub renders it: code spans as written, links and
    images by their text, without HTML tags or emphasis, entities decoded."""
    spans = []

    def hold(match):
        content = match.group(2).replace("\n", " ")
        if content.startswith(" ") and content.endswith(" ") and content.strip(" "):
            content = content[1:-1]
        spans.append(content)
        return chr(0xE000 + len(spans) - 1)

    # Code spans wait in private-use characters: nothing in them is markup.
    text = CODE_SPAN.sub(hold, heading)
    text = re.sub(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\](?:\([^)]*\)|\[[^\]]*\])?", r"\1", text)
    text = HTML_TAG.sub("", text)
    while True:
        plain = UNDERSCORE_EMPHASIS.sub(r"\2", text).replace("*", "")
        if plain == text:
            break
        text = plain
    # After the tags: &lt;b&gt; is text, not a tag.
    text = html.unescape(text)
    return re.sub("[\uE000-\uF8FF]", lambda m: spans[ord(m.group(0)) - 0xE000]
                  if ord(m.group(0)) - 0xE000 < len(spans) else m.group(0), text)


def slug(heading):
    """GitHub's anchor for a heading's text."""
    kept = "".join(c for c in heading_text(heading).strip().lower()
                   if c in " -" or unicodedata.category(c)[0] in "LMN"
                   or unicodedata.category(c) == "Pc")
    return kept.replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown text: its headings' slugs, repeats numbered, and <a id/name>."""
    found, seen = set(), {}
    previous = ""
    for _, line, fenced in markdown_lines(text):
        heading = None
        if not fenced:
            match = ATX_HEADING.match(line)
            if match:
                heading = match.group(2) or ""
            elif re.match(r"^ {0,3}(=+|-+)\s*$", line) and previous.strip() \
                    and not re.match(r"^\s*([-*+>|#]|\d+[.)])", previous):
                heading = previous.strip()
            for match in ANCHOR_TAG.finditer(without_code_spans(line)):
                found.add(next(g for g in match.groups() if g is not None))
        if heading is not None:
            base = slug(heading)
            name = base if base not in seen else f"{base}-{seen[base]}"
            seen[base] = seen.get(base, 0) + 1
            found.add(name)
        previous = "" if fenced else line
    return found


def check_links():
    files = repository_files()
    directories = set()
    for name in files:
        while name:
            name = os.path.dirname(name)
            directories.add(name)
    markdown = sorted(name for name in files if name.endswith(".md"))
    broken = 0
    checked = 0
    for source in markdown:
        text = read(source)
        for number, target in links(text):
            if re.match(r"(?i)(https?|mailto):", target):
                continue
            checked += 1
            why = link_problem(source, target, files, directories)
            if why:
                print(f"{source}:{number}: {target}: {why}")
                broken += 1
    print(f"links: {checked} relative links and anchors in {len(markdown)} Markdown files, "
          f"{broken} broken")
    return broken == 0


def link_problem(source, target, files, directories):
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", target):
        return "a link with a scheme other than http(s) or mailto"
    path, _, anchor = target.partition("#")
    path = urllib.parse.unquote(path)
    anchor = urllib.parse.unquote(anchor)
    if path and source in SHIPPED_ALONE:
        return None
    if not path:
        resolved = source
    else:
        base = "" if path.startswith("/") else os.path.dirname(source)
        resolved = os.path.normpath(os.path.join(base, path.lstrip("/")))
        if resolved == ".." or resolved.startswith("../"):
            return "outside the repository"
        if resolved != "." and resolved not in files and resolved not in directories:
            return f"no file {resolved} in the repository"
    if "#" not in target:
        return None
    if not resolved.endswith(".md") or resolved not in files:
        return f"an anchor into {resolved}, which is no Markdown file"
    if anchor not in anchors(read(resolved)):
        return f"no heading or <a id> in {resolved} has the anchor #{anchor}"
    return None


# --- CI named once ---------------------------------------------------------

CI_MENTION = re.compile(r"(?<![\w-])CI(?![\w-])|(?i:continuous\s+integration)|\.ci/")
SENTENCE_END = re.compile(r"(?<=[.!?])[)\"']*\s+(?=[A-Z`\[(*\"'])")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s+")


def places(text):
    """The README's sentences and lines: (first line number, text, [(line number, text)])."""
    block = []

    def flush():
        joined, owners = "", []
        for number, line in block:
            piece = line.strip() + " "
            joined += piece
            owners += [number] * len(piece)
        block.clear()
        start = 0
        for match in list(SENTENCE_END.finditer(joined)) + [None]:
            end = match.start() if match else len(joined)
            sentence = joined[start:end].strip()
            if sentence:
                yield owners[start], sentence, owners[start:end]
            start = match.end() if match else end

    for number, line, fenced in markdown_lines(text):
        single = fenced or line.lstrip().startswith(("|", "#")) or ATX_HEADING.match(line)
        if single or not line.strip() or LIST_ITEM.match(line):
            yield from flush()
        if single:
            if line.strip():
                yield number, line.strip(), [number] * len(line.strip())
        elif line.strip():
            block.append((number, line))
    yield from flush()


def check_ci_mentions():
    text = read(README)
    found = []
    for number, sentence, owners in places(text):
        mentions = list(CI_MENTION.finditer(sentence))
        if mentions:
            lines = sorted({owners[m.start()] for m in mentions})
            found.append((lines, sentence, [m.group(0) for m in mentions]))
    print(f"ci-mentions: {README} names CI in {len(found)} place(s) (one is wanted, "
          f"linking to {TESTING})")
    for lines, sentence, words in found:
        shown = sentence if len(sentence) <= 160 else sentence[:157] + "..."
        print(f"{README}:{','.join(map(str, lines))}: {', '.join(words)}: {shown}")
    if len(found) != 1:
        return False
    targets = [os.path.normpath(t.partition("#")[0]) for t in
               (m.group(1).strip("<>") for m in INLINE_LINK.finditer(found[0][1]))]
    if TESTING not in targets:
        print(f"{README}:{found[0][0][0]}: the sentence that names CI does not link to {TESTING}")
        return False
    return True


# --- The copies agree ------------------------------------------------------

def c_code(text):
    """C++ source without its comments (string literals kept)."""
    return re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0)[0] in "\"'" else " ", text, flags=re.S)


def call_arguments(code, start):
    """The arguments of the call whose opening parenthesis is at start."""
    depth, args, current, i = 0, [], "", start
    literal = re.compile(r'"(?:\\.|[^"\\])*"')
    while i < len(code):
        c = code[i]
        if c == '"':
            end = literal.match(code, i).end()
            current += code[i:end]
            i = end
            continue
        i += 1
        if c in "([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(current.strip())
                return args
        elif c == "," and depth == 1:
            args.append(current.strip())
            current = ""
            continue
        current += c
    return args


def program_messages():
    """What the program prints before its reason: "reframe: read error:", ... ."""
    messages, problems = set(), []
    for directory in ("app", "reframe"):
        for name in sorted(os.listdir(os.path.join(TOP, directory))):
            if not name.endswith((".cc", ".h")):
                continue
            path = f"{directory}/{name}"
            code = c_code(read(path))
            for match in re.finditer(r'"reframe: ((?:\\.|[^"\\])*)"', code):
                line = code.count("\n", 0, match.start()) + 1
                fmt = "reframe: " + match.group(1).replace("\\n", "")
                conversions = re.findall(r"%[-+ #0-9.]*[a-z]", fmt)
                if not conversions:
                    messages.add(fmt.strip())
                    continue
                call = code.rfind("(", 0, match.start())
                args = call_arguments(code, call)[1:]
                args = args[args.index(match.group(0)) + 1:] if match.group(0) in args else []
                if any(c != "%s" for c in conversions) or len(args) < len(conversions):
                    problems.append(f"{path}:{line}: {match.group(0)}: cannot tell its messages")
                    continue
                # The last conversion is the reason; the others are filled
                # by literals, or by a variable that is given literals.
                variants = [fmt.rsplit("%s", 1)[0]]
                for arg in args[:len(conversions) - 1]:
                    if re.fullmatch(r'"[^"]*"', arg):
                        values = [arg[1:-1]]
                    else:
                        values = re.findall(r"\b" + re.escape(arg) + r'\s*=\s*"([^"]*)"', code)
                    if not re.fullmatch(r'"[^"]*"|\w+', arg) or not values:
                        problems.append(f"{path}:{line}: {arg}: cannot tell what it holds")
                        values = []
                    variants = [v.replace("%s", value, 1) for v in variants for value in values]
                messages |= {v.strip() for v in variants}
    if not messages:
        problems.append("app/, reframe/: no message \"reframe: ...\" found")
    return messages, problems


def roff_text(line):
    """A man page line's text: requests' arguments joined, escapes replaced."""
    match = re.match(r"^\.(B|I|R|BI|IB|BR|RB|IR|RI|SM|SB)\s+(.*)$", line)
    if match:
        words = re.findall(r'"((?:[^"]|"")*)"|(\S+)', match.group(2))
        words = [q.replace('""', '"') if q or not u else u for q, u in words]
        line = ("" if len(match.group(1)) == 2 else " ").join(words)
    elif line.startswith((".", "'")):
        line = re.sub(r"^[.'][A-Za-z]+\s*", "", line).strip('"')
    for escape, value in ((r"\-", "-"), (r"\(em", "\u2014"), (r"\(en", "\u2013"),
                          (r"\(dq", '"'), (r"\(*m", "\u00b5"), (r"\ ", " "), (r"\~", " "),
                          (r"\&", ""), (r"\e", "\\")):
        line = line.replace(escape, value)
    return re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[^\]]*\]", "", line)


def man_sections(text):
    """{section: [(line number, raw line)]} for .SH sections and .SS subsections."""
    sections, current = {}, None
    for number, line in enumerate(text.split("\n"), 1):
        match = re.match(r"^\.S[HS]\s+\"?([^\"]*)\"?\s*$", line)
        if match:
            current = match.group(1).strip()
            sections.setdefault(current, [])
        elif current is not None:
            sections[current].append((number, line))
    return sections


def normal(text):
    """A fact's text compared: dashes and minus signs alike, no thousands commas, spaces one."""
    text = text.replace("\u2212", "-").replace("`", "")
    text = re.sub(r"(?<=\d),(?=\d{3})", "", text)
    return " ".join(text.split()).lower()


def markdown_table_after(text, label):
    """The rows of the first table after a line that starts with label, as cell lists."""
    rows, started = [], False
    for number, line, fenced in markdown_lines(text):
        if fenced:
            continue
        if not started:
            started = line.strip().startswith(label)
            continue
        if line.strip().startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                rows.append((number, cells))
        elif rows:
            break
        elif line.strip():
            continue
    return rows


def man_table(lines):
    """The rows of the first tbl table in these lines, as cell lists."""
    rows, inside, format_done = [], False, False
    for number, line in lines:
        if line.startswith(".TS"):
            inside = True
        elif line.startswith(".TE"):
            break
        elif inside and not format_done:
            format_done = line.rstrip().endswith(".")
        elif inside:
            rows.append((number, [roff_text(c).strip() for c in line.split("\t")]))
    return rows


def check_copies():
    problems = []
    messages, source_problems = program_messages()
    problems += source_problems
    readme, manual, windows = read(README), read(MANUAL), read(WINDOWS_README)

    # The messages: each copy names every one, and the README's table and
    # the manual's DIAGNOSTICS no other.
    status_rows = markdown_table_after(readme, "## Exit status")
    if not status_rows or [normal(c) for c in status_rows[0][1]] != \
            ["status", "when", "message on standard error"]:
        problems.append(f"{README}: no table Status | When | Message on standard error "
                        "under \"## Exit status\"")
        status_rows = [(0, ["", "", ""])]
    table_messages = {}
    for number, cells in status_rows[1:]:
        for found in re.findall(r"reframe: [^`<]*?:(?= )", cells[2]):
            table_messages.setdefault(found, []).append((number, cells[0]))
    sections = man_sections(manual)
    diagnostics = [roff_text(line) for i, (_, line) in enumerate(sections.get("DIAGNOSTICS", []))
                   if i > 0 and sections["DIAGNOSTICS"][i - 1][1].startswith(".TP")]
    man_messages = {m.group(0) for t in diagnostics for m in [re.match(r"reframe: .*:(?= )", t)] if m}
    for message in sorted(messages):
        if message not in table_messages:
            problems.append(f"{README}: the exit-status table lacks the message \"{message}\"")
        if message not in man_messages:
            problems.append(f"{MANUAL}: DIAGNOSTICS lacks the message \"{message}\"")
        if message + " " not in windows:
            problems.append(f"{WINDOWS_README}: the message \"{message}\" is missing")
    for message, where in table_messages.items():
        if message not in messages:
            problems.append(f"{README}:{where[0][0]}: \"{message}\": the program prints no such message")
    for message in man_messages - messages:
        problems.append(f"{MANUAL}: DIAGNOSTICS: \"{message}\": the program prints no such message")

    # The statuses: main's, the README's table, the manual's EXIT STATUS, and
    # the Windows README's (which leaves out the POSIX-only ones).
    main = c_code(read("app/main.cc"))
    table_statuses = {w for _, cells in status_rows[1:]
                      for w in re.findall(r"\b\d+\b|\bSIG[A-Z]+\b", cells[0])}
    for status in sorted(set(re.findall(r"\breturn\s+(\d+)\s*;", main)) - table_statuses):
        problems.append(f"{README}: app/main.cc returns {status}, which the exit-status table lacks")
    exit_section = sections.get("EXIT STATUS", [])
    exit_text = " ".join(roff_text(line) for _, line in exit_section)
    for status in sorted(table_statuses):
        if not re.search(r"\b" + status + r"\b", exit_text):
            problems.append(f"{MANUAL}: EXIT STATUS lacks {status}, which the README's table gives")
    man_tags = {roff_text(line).strip() for i, (_, line) in enumerate(exit_section)
                if i > 0 and exit_section[i - 1][1].startswith(".TP")}
    for status in sorted(man_tags - table_statuses):
        problems.append(f"{MANUAL}: EXIT STATUS gives {status}, which the README's table lacks")
    windows_status = {}  # message -> its status on Windows, as the README's table gives it
    for message, where in table_messages.items():
        for _, cell in where:
            on_windows = re.findall(r"\b(\d+) on Windows", cell)
            windows_status[message] = on_windows[0] if on_windows else \
                (re.findall(r"\b\d+\b", cell) or [""])[-1]
    stated = {}
    for number, sentence, _ in places(windows):
        for status in re.findall(r"\bstatus(?: is)? (\d+)\b", sentence):
            stated.setdefault(status, number)
            for message in re.findall(r"reframe: [^`<.]*?:(?= )", sentence):
                if message in windows_status and windows_status[message] != status:
                    problems.append(f"{WINDOWS_README}:{number}: \"{message}\" with status {status}; "
                                    f"the README's table gives {windows_status[message]} on Windows")
    posix_only = {w for _, cells in status_rows[1:] if "on Windows" in cells[0]
                  for w in re.findall(r"\b\d+\b|\bSIG[A-Z]+\b", cells[0])
                  if w not in windows_status.values()}
    for status in sorted(table_statuses - posix_only - set(stated)):
        if status.isdigit():
            problems.append(f"{WINDOWS_README}: no \"status {status}\", which the README's table gives")
    for status, number in stated.items():
        if status not in table_statuses:
            problems.append(f"{WINDOWS_README}:{number}: status {status}, which the README's table lacks")

    # The record tables: the same rows in the README and the manual, and the
    # payload sizes they name.
    records = {}
    for label in ("Input record", "Output record"):
        ours = markdown_table_after(readme, label)
        theirs = man_table(sections.get(label, []))
        if not ours:
            problems.append(f"{README}: no table after a line \"{label}...\"")
            continue
        if not theirs:
            problems.append(f"{MANUAL}: no table under .SS {label}")
            continue
        if [normal(c) for c in ours[0][1]] != ["offset", "size", "content"]:
            problems.append(f"{README}:{ours[0][0]}: the {label} table's columns are not "
                            "Offset | Size | Content")
        a = [[normal(c) for c in cells] for _, cells in ours]
        b = [[normal(c) for c in cells] for _, cells in theirs]
        if a != b:
            for i in range(max(len(a), len(b))):
                row_a = a[i] if i < len(a) else None
                row_b = b[i] if i < len(b) else None
                if row_a != row_b:
                    line_a = ours[i][0] if i < len(ours) else "-"
                    line_b = theirs[i][0] if i < len(theirs) else "-"
                    problems.append(f"{README}:{line_a} and {MANUAL}:{line_b}: {label} rows differ: "
                                    f"{row_a} against {row_b}")
        records[label] = a
    ranges = {}
    for name, text in ((README, readme), (MANUAL, manual)):
        intro = re.search(r"P is the payload size, ([\d,]+) to ([\d,]+) bytes", text)
        if intro:
            ranges[name] = (normal(intro.group(1)), normal(intro.group(2)))
        else:
            problems.append(f"{name}: no \"P is the payload size, N to M bytes\" beside the input table")
    if len(set(ranges.values())) > 1:
        problems.append(f"{README} and {MANUAL}: payload sizes differ: {ranges}")
    # What the README's first lines and the Windows README say of the
    # record, in a sentence: as the tables have it.
    if "Input record" in records and "Output record" in records and README in ranges:
        rows = records["Input record"][1:]
        payload = next((i for i, r in enumerate(rows) if r[1] == "p"), None)
        facts = {}
        if payload is not None:
            try:
                facts["header"] = str(sum(int(r[1]) for r in rows[:payload]))
                facts["trailer"] = str(sum(int(r[1]) for r in rows[payload + 1:]))
            except ValueError:
                pass
        marker = re.search(r"0x[0-9a-f]+", records["Output record"][1][2]) \
            if len(records["Output record"]) > 1 else None
        for name, text in ((README, readme), (WINDOWS_README, windows)):
            flat = normal(text)
            for part in ("header", "trailer"):
                for size in re.findall(r"\b(\d+)-byte " + part, flat):
                    if part in facts and size != facts[part]:
                        problems.append(f"{name}: a {size}-byte {part}; the record tables "
                                        f"give {facts[part]}")
            for low, high in re.findall(r"payload of (\d+) to (\d+) bytes", flat):
                if (low, high) != ranges[README]:
                    problems.append(f"{name}: a payload of {low} to {high} bytes; the README's "
                                    f"input table gives {ranges[README][0]} to {ranges[README][1]}")
            for value in re.findall(r"marker byte \((0x[0-9a-f]+)\)", flat):
                if marker and value != marker.group(0):
                    problems.append(f"{name}: a marker byte {value}; the output table gives "
                                    f"{marker.group(0)}")

    # The sample's first record, before and after, as each shows it.
    with open(os.path.join(TOP, "docs/sample.rec"), "rb") as f:
        sample_in = f.read()
    with open(os.path.join(TOP, "docs/sample.out"), "rb") as f:
        sample_out = f.read()
    for name, text, pattern in ((README, readme, r"^(in|out):((?: [0-9a-f]{2})+)"),
                                (WINDOWS_README, windows, r"^(in|out):((?: [0-9a-f]{2})+)"),
                                (MANUAL, manual, r"^(0)00000((?: [0-9a-f]{2})+)")):
        shown = re.findall(pattern, re.sub(r"  +", " ", text), re.M)
        if len(shown) != 2:
            problems.append(f"{name}: not one record shown before and after "
                            f"({len(shown)} hex lines)")
            continue
        for (_, hex_bytes), sample, which in zip(shown, (sample_in, sample_out), ("input", "output")):
            if not sample.startswith(bytes.fromhex(hex_bytes)):
                problems.append(f"{name}: the record shown as {which} is not the start of "
                                f"docs/sample.{'rec' if which == 'input' else 'out'}")

    print(f"copies: the program's messages {', '.join(sorted(messages))}; statuses "
          f"{', '.join(sorted(table_statuses))}; {len(problems)} disagreements")
    for problem in problems:
        print(problem)
    return not problems


def main(argv):
    checks = []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--file" and args:
            path, sep, copy = args.pop(0).partition("=")
            if not sep or not path or not copy:
                sys.exit(__doc__)
            overlay[os.path.normpath(path)] = os.path.abspath(copy)
        elif arg in ("links", "ci-mentions", "copies", "messages", "all"):
            checks += ["links", "ci-mentions", "copies"] if arg == "all" else [arg]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if not checks:
        print(__doc__, file=sys.stderr)
        return 2
    passed = True
    for check in checks:
        if check == "messages":
            messages, problems = program_messages()
            print("\n".join(sorted(messages)))
            for problem in problems:
                print(problem, file=sys.stderr)
            passed &= not problems
        else:
            passed &= {"links": check_links, "ci-mentions": check_ci_mentions,
                       "copies": check_copies}[check]()
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
