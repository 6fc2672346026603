#!/usr/bin/env python3
"""Writes the sample configuration and the keyword section of the
configuration manual page from doc/keywords.txt, so that the two never
differ from each other or from that list.

    gen-config-docs.py KEYWORDS SAMPLE_OUT MANPAGE_IN MANPAGE_OUT
    gen-config-docs.py --header KEYWORDS HEADER_OUT
        the keywords as a table the daemon checks a configuration against
"""
import sys
from pathlib import Path

HEADER = """\
# qorvex.conf: the configuration of a qorvex site.
#
# One setting a line: a keyword and its arguments, separated by blanks.
# "#" begins a comment ("\\#" keeps it); in an argument "[:space:]" stands
# for a blank and "[:hash:]" for "#". Keywords ignore case. A keyword read
# once takes its first line; lists (rights, messages) are tried in order.
#
# Access rules are lists of tokens: "=group", "-user", "*" (everybody) or a
# flag character (1 site operator, 2 group administrator, ...), each with
# "!" in front to deny. The first token that matches decides; none denies.
# Rights on paths begin with a path pattern ("/site/incoming/*").
#
# Every keyword the daemon reads is below, grouped by concern: a comment
# line saying what it does and its default, then an example. Lines left
# commented out keep their default; the others are what a typical site sets.
# qorvex-mksite writes a copy of this file with the site's paths filled in.
# The manual page qorvex.conf(5) describes the same keywords.
"""


def entries(path):
    group = None
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith('#'):
            continue
        if line.startswith('== '):
            group = line[3:].strip()
            yield ('group', group)
            continue
        fields = [f.strip() for f in line.split(' | ')]
        if len(fields) != 5:
            raise SystemExit(f'{path}: not five fields: {line}')
        yield ('keyword', fields)


def sample(path):
    out = [HEADER]
    for kind, value in entries(path):
        if kind == 'group':
            out.append('')
            out.append(f'# ==== {value} ' + '=' * max(3, 72 - len(value)))
            continue
        keyword, args, default, what, example = value
        shown = '' if args == 'none' else f' {args}'
        out.append(f'# {keyword}{shown}: {what}. Default: {default}.')
        out.append(example)
    return '\n'.join(out) + '\n'


def roff(text):
    text = text.replace('\\', '\\e').replace('-', '\\-')
    return ('\\&' + text) if text.startswith(('.', "'")) else text


def manpage(path, template):
    body = []
    for kind, value in entries(path):
        if kind == 'group':
            body.append(f'.SS {roff(value)}')
            continue
        keyword, args, default, what, example = value
        body.append('.TP')
        shown = '' if args == 'none' else f' \\fI{roff(args)}\\fR'
        body.append(f'.B {roff(keyword)}{shown}')
        body.append(roff(what[0].upper() + what[1:]) + '.')
        body.append('.br')
        body.append(f'Default: {roff(default)}.')
        body.append('.br')
        body.append(f'Example: \\fB{roff(example.lstrip("#"))}\\fR')
    text = Path(template).read_text()
    if '@KEYWORDS@' not in text:
        raise SystemExit(f'{template}: no @KEYWORDS@ line')
    return text.replace('@KEYWORDS@', '\n'.join(body))


def header(path):
    """Lower case and sorted, for a binary search ignoring case; a keyword
    that is a pattern ("custom-NAME") goes into the prefixes instead."""
    words, prefixes = set(), set()
    for kind, value in entries(path):
        if kind != 'keyword':
            continue
        keyword = value[0].lower()
        if keyword.endswith('-name'):
            prefixes.add(keyword[:-4])
        else:
            words.add(keyword)

    def table(name, items):
        rows = ''.join(f'    "{w}",\n' for w in sorted(items))
        return f'inline constexpr const char* {name}[] = {{\n{rows}}};\n'

    return ('// Written by scripts/gen-config-docs.py from doc/keywords.txt: do not edit.\n'
            '#pragma once\n\n'
            '// The configuration keywords the daemon reads, lower case, sorted.\n'
            + table('known_config_keywords', words) + '\n'
            '// Keywords that go on with a name of the site\'s choice.\n'
            + table('known_config_keyword_prefixes', prefixes))


def main():
    if sys.argv[1] == '--header':
        keywords, header_out = sys.argv[2:4]
        text = header(keywords)
        out = Path(header_out)
        out.parent.mkdir(parents=True, exist_ok=True)
        # Rewritten only when it changes: an edit of a description
        # recompiles nothing.
        if not out.exists() or out.read_text() != text:
            out.write_text(text)
        return
    keywords, sample_out, man_in, man_out = sys.argv[1:5]
    Path(sample_out).parent.mkdir(parents=True, exist_ok=True)
    Path(sample_out).write_text(sample(keywords))
    Path(man_out).parent.mkdir(parents=True, exist_ok=True)
    Path(man_out).write_text(manpage(keywords, man_in))


if __name__ == '__main__':
    main()
