#!/usr/bin/env bash
# Keeps a manual page in step with its program's --help: the options the help
# lists (the names at the start of its option lines) must be exactly those the
# page describes (the names in the heads of its tagged paragraphs), and every
# option the page mentions anywhere must exist.
#   scripts/check-man-options.sh build/src/app/obscurion-cli res/man/obscurion-cli.1
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PROGRAM MANPAGE" >&2
    exit 2
fi
program=$1
page=$2

names() { grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u; }

# "  -h,--help   Print ..." and "  --workers N:INT ...": the option column ends
# at the first blank after the names.
help_options=$("$program" --help | grep -E '^ +-' | sed -E 's/^ +//; s/ .*//' | names)
if [ -z "$help_options" ]; then
    echo "$0: $program --help lists no option" >&2
    exit 1
fi

# The page's text with roff's escapes for hyphens and fonts taken out.
text=$(sed -E 's/\\-/-/g; s/\\f(\[[^]]*\]|\(..|.)//g; s/\\&//g; s/\\%//g' "$page")
# The line after each .TP is the head of a tagged paragraph.
page_options=$(awk 'head { print; head = 0 } /^\.TP/ { head = 1 }' <<<"$text" | names)
mentioned=$(names <<<"$text")

status=0
missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
extra=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
unknown=$(comm -13 <(echo "$help_options") <(echo "$mentioned"))
if [ -n "$missing" ]; then
    echo "$page describes none of these options of $program --help: ${missing//$'\n'/ }" >&2
    status=1
fi
if [ -n "$extra" ]; then
    echo "$page describes options that $program --help does not list: ${extra//$'\n'/ }" >&2
    status=1
fi
if [ -n "$unknown" ]; then
    echo "$page mentions options that $program --help does not list: ${unknown//$'\n'/ }" >&2
    status=1
fi
if [ $status -eq 0 ]; then
    echo "$page describes the $(wc -l <<<"$help_options") options of $program --help"
fi
exit $status
