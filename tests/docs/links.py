#!/usr/bin/python3
"""Every relative link in README.md and docs/*.md points at something that exists.

A link to a file or folder needs that path in the source tree (and inside it); a
link with an anchor (`page.md#heading`, `#heading`) needs a heading of that page
whose GitHub-style anchor is the one named. Links to web addresses are not
followed. Text in code blocks and code spans is not a link.

    links.py SOURCE_DIR     check the project's pages; one line per broken link
    links.py --self-test    check the checker against pages made for it
"""

import argparse
import os
import re
import sys
import tempfile
import unicodedata

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
HTML_ANCHOR = re.compile(r"""<a\s+(?:[^>]*\s)?(?:id|name)\s*=\s*["']([^"']+)["']""", re.IGNORECASE)
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) and ![alt](target); the target may be <...> and carry a "title".
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            continue
        if match:
            fence = match.group(1)
            continue
        yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: its text as shown, in lower case,
    without punctuation but for hyphens and underscores, blanks made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links keep their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"(?<!\w)_+|_+(?!\w)", "", text)  # emphasis, not snake_case
    text = text.strip().lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(char)
        elif char == " ":
            kept.append("-")
    return "".join(kept)


def anchors(text):
    """Every anchor a page offers: one per heading (repeats get -1, -2 ...), and
    explicit <a id=...> or <a name=...>."""
    found = set()
    counts = {}
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if match:
            base = slug(match.group(2))
            count = counts.get(base, 0)
            counts[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(HTML_ANCHOR.findall(line))
    return found


def links(text):
    """(line number, target) of every link on a page, code left out."""
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        targets = [m.group(1) for m in INLINE_LINK.finditer(line)]
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            targets.append(definition.group(1))
        for target in targets:
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            yield number, target


def check_page(root, page, anchor_cache):
    """The broken links of one page, as 'page:line: target: why'."""
    with open(page, encoding="utf-8") as file:
        text = file.read()
    shown = os.path.relpath(page, root)
    broken = []
    for number, target in links(text):
        if not target:
            broken.append(f"{shown}:{number}: empty link")
            continue
        if SCHEME.match(target) or target.startswith("//"):
            continue  # a web address, not followed
        path, _, fragment = target.partition("#")
        path = path.split("?", 1)[0]
        if path.startswith("/"):
            broken.append(f"{shown}:{number}: {target}: absolute path; links are relative")
            continue
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if os.path.relpath(resolved, root).startswith(os.pardir):
            broken.append(f"{shown}:{number}: {target}: outside the source tree")
            continue
        if not os.path.exists(resolved):
            broken.append(f"{shown}:{number}: {target}: no such file or folder")
            continue
        if not fragment:
            continue
        if not resolved.endswith(".md") or not os.path.isfile(resolved):
            broken.append(f"{shown}:{number}: {target}: an anchor into a file that is not a page")
            continue
        if resolved not in anchor_cache:
            with open(resolved, encoding="utf-8") as file:
                anchor_cache[resolved] = anchors(file.read())
        if fragment not in anchor_cache[resolved]:
            broken.append(f"{shown}:{number}: {target}: no heading with the anchor #{fragment}")
    return broken


def pages(root):
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    for folder, _, files in os.walk(docs):
        found += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".md")]
    return [page for page in found if os.path.isfile(page)]


def check(root):
    root = os.path.abspath(root)
    cache = {}
    broken = []
    checked = pages(root)
    for page in checked:
        broken += check_page(root, page, cache)
    return checked, broken


def self_test():
    """The checker finds each kind of broken link in pages made for it, and no
    link that is sound."""
    files = {
        "README.md": (
            "# Front page\n"
            "[sound](docs/page.md) [sound](docs/page.md#a-heading-with-code-and-punctuation)\n"
            "[sound](#front-page) [sound](docs/) ![sound](docs/picture.png \"a title\")\n"
            "[sound](https://example.org/missing) `[code](missing.md)`\n"
            "```\n[code block](missing.md)\n```\n"
            "[missing file](docs/missing.md)\n"
            "[missing anchor](docs/page.md#no-such-heading)\n"
            "[missing anchor here](#no-such-heading)\n"
            "[outside](../elsewhere.md)\n"
            "[reference]: docs/gone.md\n"
        ),
        "docs/page.md": (
            "# Page\n"
            "## A heading, with `code` and punctuation!\n"
            "## Twice\n## Twice\n"
            "[sound](../README.md#front-page) [sound](#twice-1) [sound](#snake_case_key)\n"
            "### snake_case_key\n"
            "[repeat not there](#twice-2)\n"
            "[anchor into a picture](picture.png#top)\n"
        ),
        "docs/picture.png": "",
    }
    expected = [
        "README.md:8: docs/missing.md: no such file or folder",
        "README.md:9: docs/page.md#no-such-heading: no heading with the anchor #no-such-heading",
        "README.md:10: #no-such-heading: no heading with the anchor #no-such-heading",
        "README.md:11: ../elsewhere.md: outside the source tree",
        "README.md:12: docs/gone.md: no such file or folder",
        "docs/page.md:7: #twice-2: no heading with the anchor #twice-2",
        "docs/page.md:8: picture.png#top: an anchor into a file that is not a page",
    ]
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as file:
                file.write(text)
        _, broken = check(root)
    if broken != expected:
        print("the checker's findings differ from what the pages hold", file=sys.stderr)
        print("found:\n  " + "\n  ".join(broken), file=sys.stderr)
        print("expected:\n  " + "\n  ".join(expected), file=sys.stderr)
        return 1
    print(f"self-test: {len(expected)} broken links found, no sound one reported")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", help="the source tree")
    parser.add_argument("--self-test", action="store_true", help="check the checker")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.root:
        parser.error("the source tree is needed")
    checked, broken = check(args.root)
    for line in broken:
        print(line, file=sys.stderr)
    print(f"{len(checked)} pages, {len(broken)} broken links")
    return 1 if broken or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
