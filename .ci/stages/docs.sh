#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README and docs: links and anchors, CI named once, the manual and the Windows README agreeing with the README, CHANGELOG.md's width
# minutes: 0.1
# root: no
# alone: no
# where: checkout
# after:
# packages: python3
# commands: python3 sed awk grep cat
#
# .ci/check_docs.py, each check first on copies broken on purpose, which it
# must reject saying why, then on the tracked files themselves:
#   links        every relative link, image and #anchor of the tracked *.md
#                resolves in the repository (GitHub's heading anchors);
#                packaging/windows/README.md's links to files resolve in the
#                Windows zip instead, where release-checks follows them
#   ci-mentions  README.md names CI in one sentence, which links to
#                docs/testing.md
#   copies       docs/reframe.1 and packaging/windows/README.md state the
#                program's messages (as app/ and reframe/ print them), the
#                exit statuses and the record tables as README.md does
# and then that CHANGELOG.md's lines fit the Debian changelog made from it.
# It runs in the checkout, where git lists the tracked files. To check a
# file that is not committed yet, in place of the one it replaces:
#   python3 .ci/check_docs.py --file README.md=NEW-README.md all
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rejected WHAT SAID... -- ARGUMENT...: .ci/check_docs.py ARGUMENT... must
# fail, with each SAID (a fixed string) among its findings and, for a SAID
# written !TEXT, without TEXT.
rejected() {
  local what=$1 said=() output text
  shift
  while [ "$1" != -- ]; do
    said+=("$1")
    shift
  done
  shift
  if output=$(python3 .ci/check_docs.py "$@" 2>&1); then
    echo "$output"
    echo "check_docs.py accepted $what"
    return 1
  fi
  for text in "${said[@]}"; do
    if [[ $text == '!'* ]] && grep -qF -- "${text#!}" <<<"$output"; then
      echo "$output"
      echo "check_docs.py, on $what, says what it must not: ${text#!}"
      return 1
    elif [[ $text != '!'* ]] && ! grep -qF -- "$text" <<<"$output"; then
      echo "$output"
      echo "check_docs.py rejected $what, but without saying: $text"
      return 1
    fi
  done
  echo "rejected, as it must be: $what"
}

# Links: a README with broken links of each kind after its own text, and
# with links that resolve, or that are not links (in a code span, in a
# fence), which must not be reported.
cp README.md "$work/links.md"
cat >>"$work/links.md" <<'EOF'

## A heading of the check, `twice`

## A heading of the check, `twice`

[The second](#a-heading-of-the-check-twice-1) resolves; [a third](#a-heading-of-the-check-twice-2) does not.
[No file](docs/no-such-file.md), ![no image](docs/no-such-image.png "title"), [no heading](docs/testing.md#no-such-heading),
[a path outside](../outside.md), `[a code span](docs/in-a-code-span.md)`, [a page](https://example.invalid/page.md),
[mail](mailto:someone@example.invalid).

[reference]: docs/no-such-reference.md

```text
[in a fence](docs/in-a-fence.md)
# A heading in a fence
```

[The fenced heading](#a-heading-in-a-fence) is no heading.

A link whose [text wraps onto
the next line](docs/testing.md#no-such-wrapped-heading) is checked, and one in a `[wrapped
code span](docs/in-a-wrapped-code-span.md)` is not.
    ```
[After a line indented too far to be a fence](docs/after-no-fence.md).

- A list item's fence:

  ```text
  [in a list item's fence](docs/in-a-list-fence.md)
  ```
  1. A nested item's:
     ~~~text
     [in a nested item's fence](docs/in-a-nested-list-fence.md)
     ~~~

[^note]: a-footnote-is-no-link.

## Install `reframe-<version>.tar.gz` &amp; _emphasis_ <em>tagged</em>

[GitHub's anchor](#install-reframe-versiontargz--emphasis-tagged) for it resolves.
EOF
wrapped=$(grep -n 'no-such-wrapped-heading' "$work/links.md" | cut -d: -f1)
rejected "a README with broken links" \
  "#a-heading-of-the-check-twice-2: no heading" "docs/no-such-file.md: no file" \
  "docs/no-such-image.png: no file" "docs/testing.md#no-such-heading: no heading" \
  "../outside.md: outside the repository" "docs/no-such-reference.md: no file" \
  "#a-heading-in-a-fence: no heading" \
  "README.md:$wrapped: docs/testing.md#no-such-wrapped-heading: no heading" \
  "docs/after-no-fence.md: no file" \
  '!twice-1' '!in-a-code-span' '!in-a-fence.md' '!example.invalid' \
  '!in-a-wrapped-code-span' '!in-a-list-fence' '!in-a-nested-list-fence' '!a-footnote-is-no-link' '!emphasis-tagged' \
  -- --file README.md="$work/links.md" links
# A doc's link to a heading of the README is read against the README given.
sed 's/^#\+ /&renamed /' README.md >"$work/headings.md"
rejected "docs linking to README headings that are gone" "docs/testing.md:" "../README.md#" \
  -- --file README.md="$work/headings.md" links

# CI named once: one sentence that links to docs/testing.md passes, and
# so does nothing else.
cat >"$work/once.md" <<'EOF'
# Project

It builds. How CI checks it (`.ci/run`): see
[docs/testing.md](docs/testing.md). Nothing else.
EOF
python3 .ci/check_docs.py --file README.md="$work/once.md" ci-mentions
printf '%s\n' '# Project' '' 'CI checks it: see .ci/run --list.' >"$work/unlinked.md"
rejected "a README whose one CI sentence has no link to docs/testing.md" \
  "names CI in 1 place(s)" "does not link to docs/testing.md" \
  -- --file README.md="$work/unlinked.md" ci-mentions
cp "$work/once.md" "$work/twice.md"
printf '%s\n' '' '```sh' '.ci/run --fast' '```' >>"$work/twice.md"
rejected "a README naming CI again in a code block" "names CI in 2 place(s)" "README.md:7: .ci/" \
  -- --file README.md="$work/twice.md" ci-mentions
printf '%s\n' '# Project' '' 'It builds. See [docs/testing.md](docs/testing.md) for CI. Its' \
  'Continuous  Integration runs on each push.' >"$work/sentences.md"
rejected "a README naming CI in two sentences of one paragraph" "names CI in 2 place(s)" \
  "README.md:4: Continuous  Integration" -- --file README.md="$work/sentences.md" ci-mentions

# The copies: each document without one of the program's messages, a
# message the program does not print, a status or a record row that differs.
message=$(python3 .ci/check_docs.py messages)
message=${message%%$'\n'*}
[ -n "$message" ]
sed "s/$message /reframe: something else: /" docs/reframe.1 >"$work/reframe.1"
rejected "a manual whose message \"$message\" changed" "DIAGNOSTICS lacks the message \"$message\"" \
  'DIAGNOSTICS: "reframe: something else:": the program prints no such message' \
  -- --file docs/reframe.1="$work/reframe.1" copies
grep -vF "$message" packaging/windows/README.md >"$work/windows.md"
rejected "a Windows README without \"$message\"" "the message \"$message\" is missing" \
  -- --file packaging/windows/README.md="$work/windows.md" copies
sed 's/what = "write error";/&\n      what = "close error";/' app/main.cc >"$work/main.cc"
rejected "a program with a message the documents lack" \
  "README.md: the exit-status table lacks the message \"reframe: close error:\"" \
  "docs/reframe.1: DIAGNOSTICS lacks the message \"reframe: close error:\"" \
  "packaging/windows/README.md: the message \"reframe: close error:\" is missing" \
  -- --file app/main.cc="$work/main.cc" copies
sed 's/134/135/' README.md >"$work/status.md"
rejected "a README whose table gives 135 for an abort" "EXIT STATUS lacks 135" \
  -- --file README.md="$work/status.md" copies
sed 's/status 3\b/status 4/' packaging/windows/README.md >"$work/windows-status.md"
rejected "a Windows README giving an internal error status 4" "with status 4" \
  'no "status 3"' -- --file packaging/windows/README.md="$work/windows-status.md" copies
awk -F'|' -v OFS='|' '/^Input record/ { table = 1 }
  table && /^\|/ && ++rows == 3 { $3 = " 9 "; table = 0 } { print }' README.md >"$work/record.md"
rejected "a README whose input record's first field is 9 bytes" "Input record rows differ" \
  -- --file README.md="$work/record.md" copies

# The documents themselves; every check runs, and each one's findings show.
failed=""
for check in links ci-mentions copies; do
  python3 .ci/check_docs.py "$check" || failed="$failed $check"
done
if [ -n "$failed" ]; then
  echo "the docs fail:$failed (findings above; python3 .ci/check_docs.py --help says how to run each)"
  exit 1
fi

# The Debian packages' changelog is made from CHANGELOG.md's newest entry,
# each line indented four columns, and lintian warns past 80: every line
# fits in 76 (a copy with one line longer is caught first).
# A column is a character, not a byte: a line of 76 "é" fits.
long_lines() {
  python3 -c 'import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
long = [(n, len(line)) for n, line in enumerate(lines, 1) if len(line) > 76]
for n, width in long:
    print(f"{sys.argv[1]}:{n}: {width} columns")
sys.exit(0 if long else 1)' "$1"
}
{ cat CHANGELOG.md; printf '  %075d\n' 0; } >"$work/changelog.md"
if ! long_lines "$work/changelog.md" >/dev/null; then
  echo "a CHANGELOG.md with a line of 77 columns passes"
  exit 1
fi
{ cat CHANGELOG.md; printf '%.0sé' {1..76}; echo; } >"$work/changelog-utf8.md"
if long_lines "$work/changelog-utf8.md"; then
  echo "a CHANGELOG.md line of 76 two-byte characters is taken for a long one"
  exit 1
fi
if long_lines CHANGELOG.md; then
  echo "CHANGELOG.md: lines longer than 76 columns (above) fail lintian in the .deb's changelog"
  exit 1
fi
echo "CHANGELOG.md: every line within 76 columns"
