#!/usr/bin/env bash
# The AppStream metainfo as a build makes it (cmake/OstrelMetainfo.cmake), in
# each case a build can be configured for:
#   - no address given (the default): no homepage, no screenshot;
#   - only a homepage; a homepage and a screenshot, one with characters XML
#     escapes: each address exactly as given, read back from the XML;
# each valid for appstreamcli validate --no-net; and an address that is not
# http(s) refused at configure time.
#   metainfo-check.sh <source folder>
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

render() { # OUTPUT HOMEPAGE SCREENSHOT
    cmake -DTEMPLATE="$source/packaging/io.github.ostreltest.OstrelTest.metainfo.xml.in" -DOUTPUT="$1" \
        -DHOMEPAGE="$2" -DSCREENSHOT="$3" -P "$source/cmake/OstrelMetainfo.cmake"
}

# What an AppStream reader finds: the homepage, the screenshot's image.
read_back() {
    python3 - "$1" <<'PY'
import sys
from xml.etree import ElementTree
root = ElementTree.parse(sys.argv[1]).getroot()
print("|".join([";".join(u.text for u in root.findall("url")),
                ";".join(i.text for i in root.findall("screenshots/screenshot/image"))]))
PY
}

rows=(
    # name|homepage|screenshot
    "no address||"
    "a homepage only|https://example.org/ostreltest|"
    "a homepage and a screenshot|https://example.org/ostreltest|https://example.org/ostreltest/window.png"
    "addresses with a query|http://example.org/?p=ostreltest&lang=en|https://example.org/shot?id=1&size=2"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name homepage screenshot <<<"$row"
    out=$work/$RANDOM.metainfo.xml
    render "$out" "$homepage" "$screenshot" || fail "$name: the metainfo was not made"
    found=$(read_back "$out")
    [ "$found" = "$homepage|$screenshot" ] || fail "$name: found '$found', expected '$homepage|$screenshot'"
    appstreamcli validate --no-net "$out" >"$work/validate" 2>&1 || { cat "$work/validate"; fail "$name: appstreamcli validate"; }
    echo "$name: valid, addresses as given"
done

for bad in "example.org/ostreltest" "ftp://example.org/x" "https://example.org/a b"; do
    if render "$work/bad.xml" "$bad" "" >"$work/bad.log" 2>&1; then
        fail "the homepage '$bad' was taken"
    fi
    grep -q "not an http or https address" "$work/bad.log" || { cat "$work/bad.log"; fail "no reason given for '$bad'"; }
done
echo "addresses that are not http(s) refused"
