"""marketplace_url: the command line's marketplace table, from Python; and the
README's Python example, run as written against a real browser."""

import json
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO
from vorlane.amazon_rufus import marketplace_url


@pytest.mark.parametrize(
    "country, asin, expected",
    [
        ("US", None, "https://www.amazon.com/"),
        ("uk", None, "https://www.amazon.co.uk/"),
        (" gb ", "B0ABC12345", "https://www.amazon.co.uk/dp/B0ABC12345"),
        ("JP", " B0X-1.2_~ ", "https://www.amazon.co.jp/dp/B0X-1.2_~"),
        ("AU", "b0lower", "https://www.amazon.com.au/dp/b0lower"),
    ],
)
def test_home_and_product_pages(country, asin, expected):
    assert marketplace_url(country, asin=asin) == expected


@pytest.mark.parametrize(
    "country, asin, words",
    [
        ("XX", None, "未知的国家/站点代码：XX"),
        ("USA", "B0X", "未知的国家/站点代码：USA"),
        ("", None, "可用的代码：US, CA"),
        ("US", "../admin", "无效的 ASIN：../admin"),
        ("US", "B0 X", "无效的 ASIN"),
        ("US", "", "无效的 ASIN"),
        ("US", "B0?x=1", "无效的 ASIN"),
        ("US", "x" * 65, "无效的 ASIN"),
    ],
)
def test_what_the_command_line_refuses_is_a_value_error(country, asin, words):
    with pytest.raises(ValueError, match=words.replace("?", r"\?").replace(".", r"\.")):
        marketplace_url(country, asin=asin)


def test_asin_is_keyword_only():
    with pytest.raises(TypeError):
        marketplace_url("US", "B0X")  # type: ignore[misc]


def test_every_code_the_command_line_knows(tmp_path):
    # The CLI names its codes when it refuses one; each must work here, and no other.
    cli = BUILD_DIR / "vorlane"
    run = subprocess.run([str(cli), "amazon-rufus", "init", "XX"], capture_output=True, text=True, timeout=30,
                         env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 2, run.stderr
    cli_codes = run.stderr.split("可用的代码：", 1)[1].split("\n", 1)[0].split(", ")
    with pytest.raises(ValueError) as refused:
        marketplace_url("XX")
    assert str(refused.value).split("可用的代码：", 1)[1].split(", ") == cli_codes
    for code in cli_codes:
        assert marketplace_url(code.lower(), asin="B0X") == marketplace_url(code) + "dp/B0X"


def readme_python_example(name):
    text = (REPO / name).read_text(encoding="utf-8")
    start = text.index("```python\n") + len("```python\n")
    return text[start:text.index("```", start)]


@pytest.mark.parametrize("readme", ["README.md", "README.zh-CN.md"])
def test_the_readme_example_runs_as_written(readme, service, browser, marketplace):
    # A person logged in to amazon.co.uk in this browser.
    service.open_marketplace_for_login(marketplace_url=marketplace.url("/test/set-login", host="www.amazon.co.uk"),
                                       cdp_url=browser.cdp_url)
    example = readme_python_example(readme)
    default_endpoint = 'cdp_url = "http://127.0.0.1:9222"'
    assert default_endpoint in example
    # Only the endpoint differs: the test browser's, with the marketplace on port 443.
    run = subprocess.run([sys.executable, "-c", example.replace(default_endpoint, f'cdp_url = "{browser.cdp_url}"')],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    printed = json.loads(run.stdout)
    assert printed["seed_request"]["page_url"] == "https://www.amazon.co.uk/dp/B0ABC12345"
    assert printed["seed_request"]["country"] == "UK"
    assert printed["cookies"] > 0
