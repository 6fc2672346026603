#!/usr/bin/env python3
"""The configuration keywords the daemon reads, found in its sources.

Every setting is looked up by its keyword through getaclentry (directly or
through the helpers in LOOKUPS); the keyword is a string literal at the call,
a literal put into a variable just before the call, or a field of one of the
command tables. A lookup whose keyword comes from anywhere else makes this
script fail, so a new kind of lookup cannot slip past the documentation.

    config-keywords.py SRC_DIR            prints the keywords, one a line
    config-keywords.py SRC_DIR --check FILE...
        fails when a keyword lacks its entry in one of the files: the keyword
        list (.txt, which also may hold no keyword the daemon does not read),
        a manual page (.5) or a configuration file (any other name)
"""
import re
import sys
from pathlib import Path

# Function -> position of its keyword argument. The first group are the
# configuration module's own lookups, the rest helpers that hand their
# keyword argument on to one of them.
LOOKUPS = {
    "getaclentry": 0, "get_from_acl": 0, "get_from_acl_numeric": 0,
    "has_access": 0, "has_access_ug": 0, "has_access_user": 0,
    "rights_check": 0, "rights_check_ug": 0,
    "check_program_for": 0, "run_check_program": 0, "gather_entries": 0,
    "change_file_name": 0, "read_port_ranges": 0, "read_limit": 0,
    "setting": 0, "setting_copy": 0, "path_in_first_entry": 0,
    "limit_rows": 0, "read_ipc_key": 0, "read_tls_protocol": 1,
    "has_access_for": 1, "rights_check_for": 1, "configured_dir": 0,
}
# Lookups whose keyword is not a literal, by the function they stand in, and
# where that function's keywords are found instead.
# Each names the file of the table and the pattern of its keyword field.
ROW_END = r'\s*\}'
TABLE_DRIVEN = {
    "site_command": ("site.cpp", r'\.keyword(?:_arg)?\s*=\s*' + '"([^"]*)"'),
    "help_custom_commands": ("site.cpp", r'\.keyword(?:_arg)?\s*=\s*' + '"([^"]*)"'),
    "users_selects": ("userinfo.cpp", r'\{\s*"\w+"\s*,\s*-?\w+\s*,\s*"([^"]*)"' + ROW_END),
    "ufchange": ("change.cpp", r'\.right\s*=\s*"([^"]*)"'),
    # custom SITE commands: "custom-" and the command's name (PATTERN_KEYWORDS)
    "read_site_word": None,
    "custom_cmd": None,
}
# Keywords that are patterns rather than words: documented under this form.
PATTERN_KEYWORDS = {"custom-NAME"}

LITERAL = r'"((?:[^"\\]|\\.)*)"'
CALL = re.compile(r'\b(' + '|'.join(LOOKUPS) + r')\s*\(')
FUNC = re.compile(r'^[A-Za-z][^;()]*?\b(\w+)\s*\([^;]*$')


def split_args(text, start):
    """The top-level arguments of the call whose '(' is at text[start-1]."""
    args, depth, cur, i = [], 0, [], start
    in_str = False
    while i < len(text):
        c = text[i]
        if in_str:
            cur.append(c)
            if c == '\\':
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
            cur.append(c)
        elif c in '([{':
            depth += 1
            cur.append(c)
        elif c in ')]}':
            if depth == 0:
                args.append(''.join(cur).strip())
                return args
            depth -= 1
            cur.append(c)
        elif c == ',' and depth == 0:
            args.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    return args


def enclosing_function(lines, lineno):
    for i in range(lineno, -1, -1):
        m = FUNC.match(lines[i])
        if m and not lines[i].startswith((' ', '\t', '#', '/')):
            return m.group(1), i
    return None, 0


def scan(src):
    keywords, problems = set(), []
    for path in sorted(Path(src).rglob('*.cpp')) + sorted(Path(src).rglob('*.y')):
        text = path.read_text()
        lines = text.split('\n')
        offsets = [0]
        for line in lines:
            offsets.append(offsets[-1] + len(line) + 1)
        for m in CALL.finditer(text):
            name = m.group(1)
            lineno = next(i for i in range(len(offsets)) if offsets[i + 1] > m.start())
            line = lines[lineno].lstrip()
            if line.startswith('//') or re.match(r'^[A-Za-z].*\b' + name + r'\s*\(', lines[lineno]):
                continue  # a comment, or the definition or declaration itself
            args = split_args(text, m.end())
            pos = LOOKUPS[name]
            if len(args) <= pos:
                continue
            arg = args[pos]
            lit = re.fullmatch(LITERAL, arg)
            if lit:
                keywords.add(lit.group(1))
                continue
            func, start = enclosing_function(lines, lineno)
            if func in LOOKUPS and LOOKUPS.get(func) is not None and re.fullmatch(r'\w+', arg):
                continue  # a helper handing its own argument on
            if func in TABLE_DRIVEN:
                continue
            # A choice between literals, "cond ? \"a\" : \"b\"".
            if re.fullmatch(r'[\w.>-]+\s*\?\s*' + LITERAL + r'\s*:\s*' + LITERAL, arg):
                keywords.update(re.findall(LITERAL, arg))
                continue
            # A variable set from literals earlier in the same function.
            var = re.fullmatch(r'\w+', arg)
            found = False
            if var:
                for i in range(start, lineno):
                    if re.search(r'\b' + arg + r'\s*=[^=]', lines[i]):
                        lits = re.findall(LITERAL, lines[i])
                        keywords.update(lits)
                        found = found or bool(lits)
            if not found:
                problems.append(f'{path}:{lineno + 1}: keyword of {name}() is "{arg}" in {func}(): '
                                'teach scripts/config-keywords.py where it comes from')
        if path.name == "config.cpp":
            keywords.update(re.findall(r"strcasecmp\(words\[0\],\s*" + LITERAL, text))
        for table in TABLE_DRIVEN.values():
            if table and table[0] == path.name:
                keywords.update(re.findall(table[1], text))
    keywords.update(PATTERN_KEYWORDS)
    keywords.discard('')   # a table row without an access check
    return keywords, problems


def in_manpage(path):
    """Keywords with an entry in a manual page: the lines ".B KEYWORD ..."."""
    words = set()
    for line in Path(path).read_text().splitlines():
        m = re.match(r'^\.B\s+(\S+)', line)
        if m:
            words.add(m.group(1).replace('\\-', '-').replace('\\e', '\\').replace('\\&', ''))
    return words


def in_sample(path):
    """Keywords of a configuration file, set or commented out."""
    words = set()
    for line in Path(path).read_text().splitlines():
        m = re.match(r'^#?(\S+)', line)
        if m and not line.startswith(('# ', '#\t')) and line != '#':
            words.add(m.group(1))
    return words


def in_list(path):
    words = set()
    for line in Path(path).read_text().splitlines():
        if line and not line.startswith(('#', '==')):
            words.add(line.split(' | ')[0].strip())
    return words


def main():
    keywords, problems = scan(sys.argv[1])
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    if len(sys.argv) == 2:
        for k in sorted(keywords, key=str.lower):
            print(k)
        return 0
    if sys.argv[2] != '--check':
        raise SystemExit(__doc__)
    failed = 0
    lower = {k.lower() for k in keywords}
    for path in sys.argv[3:]:
        if path.endswith('.txt'):
            found, kind = in_list(path), 'entry in the keyword list'
        elif re.search(r'\.\d$', path):
            found, kind = in_manpage(path), 'entry in the manual page'
        else:
            found, kind = in_sample(path), 'line in the sample configuration'
        found_lower = {k.lower() for k in found}
        for k in sorted(keywords, key=str.lower):
            if k.endswith('-NAME') and kind.startswith('line'):
                present = any(f.startswith(k[:-4].lower()) for f in found_lower)
            else:
                present = k.lower() in found_lower
            if not present:
                print(f'{path}: the daemon reads "{k}", which has no {kind}')
                failed = 1
        if path.endswith('.txt'):
            for k in sorted(found - keywords, key=str.lower):
                if k.lower() not in lower:
                    print(f'{path}: "{k}" is listed, but the daemon never reads it')
                    failed = 1
    return failed


if __name__ == '__main__':
    sys.exit(main())
