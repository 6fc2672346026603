"""Start-up cases found in review: option forms and similar corners of the
process entry that the broader start-up tests do not reach."""

import pytest


# "-I" with its argument in the same word: an argument that begins with "-"
# turns the ident query off, and the word is not read a second time.
@pytest.mark.parametrize("options", [
    pytest.param(["-I-z"], id="I-attached-dash"),
    pytest.param(["-I-1", "-x"], id="I-attached-dash-then-option"),
])
def test_attached_ident_argument_does_not_stop_start_up(site, options):
    site.config += ["login_prompt ok"]
    site.start(*options)
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"


# A line of 50 arguments is refused only where it would define an entry: in a
# skipped "ifip" block it is ignored like every other line there, and an
# "include" needs no more than its first word.
@pytest.mark.parametrize("lines, greeting", [
    pytest.param(["ifip 10.*", "skipped " + " ".join(["x"] * 50), "endifip", "login_prompt ok"],
                 b"220 ok", id="skipped-block"),
    pytest.param(["ifip 10.*", "login_prompt if", "elseip " + " ".join(["x"] * 50), "login_prompt else",
                  "endifip"],
                 b"220 else", id="elseip-with-words"),
])
def test_long_line_outside_entries_is_not_refused(site, lines, greeting):
    site.config += lines
    site.start("-I", "0")
    with site.raw() as c:
        assert c.reply() == greeting + b"\r\n"
