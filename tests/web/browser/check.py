#!/usr/bin/python3
"""The web application in a real browser: Debian's chromium, headless,
driven through chromium-driver.  One scenario a run; exit status 0 when it
holds, 1 with the reason on standard error when it does not.

  check.py URL SCENARIO [NAME=VALUE]...
"""
import csv
import io
import subprocess
import sys
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import Select, WebDriverWait


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,900", "--no-first-run", "--password-store=basic"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def replaced_mid_read(error):
    """Whether an error means the element's page was replaced while it was read.

    Selenium says so with StaleElementReferenceException; chromium sometimes
    answers with a bare inspector error instead."""
    if isinstance(error, StaleElementReferenceException):
        return True
    return isinstance(error, WebDriverException) and "does not belong to the document" in str(error)


def heading(d):
    """The page's h1; read again when a page that was loading replaced it."""
    for _ in range(50):
        try:
            return d.find_element(By.TAG_NAME, "h1").text
        except NoSuchElementException:
            time.sleep(0.1)
        except WebDriverException as e:
            if not replaced_mid_read(e):
                raise
            time.sleep(0.1)
    raise Failed("no h1 on %s" % d.current_url)


def field(d, label):
    """The input a visible label names, found as a person finds it."""
    for element in d.find_elements(By.TAG_NAME, "label"):
        if element.text.strip() == label:
            return d.find_element(By.ID, element.get_attribute("for"))
    raise Failed("no field labelled %r on %s" % (label, d.current_url))


def button(d, text):
    for element in d.find_elements(By.TAG_NAME, "button"):
        if element.text.strip() == text:
            return element
    raise Failed("no button %r on %s" % (text, d.current_url))


def click_and_wait(d, element):
    """Clicks and waits for the next page to replace this one."""
    page = d.find_element(By.TAG_NAME, "html")
    element.click()
    WebDriverWait(d, 10).until(lambda _: page_was_replaced(page))


def page_was_replaced(page):
    try:
        page.is_enabled()
        return False
    except WebDriverException as e:
        if replaced_mid_read(e):
            return True
        raise


def sign_in(d, url, name, password):
    d.get(url + "/login")
    field(d, "User name").send_keys(name)
    field(d, "Password").send_keys(password)
    click_and_wait(d, button(d, "Sign in"))


def wait_for(condition, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return
        time.sleep(0.2)
    raise Failed(what)


def scenario_sign_in(d, url, a):
    d.get(url + "/days")
    expect(d.current_url == url + "/login", "signed out, /days leads to %s" % d.current_url)
    sign_in(d, url, a["name"], a["password"])
    expect(heading(d) == "Present now", "after sign-in the page is %r" % heading(d))
    click_and_wait(d, button(d, "Sign out"))
    expect(heading(d) == "Sign in", "after sign-out the page is %r" % heading(d))
    d.get(url + "/")
    expect(heading(d) == "Sign in", "after sign-out / shows %r" % heading(d))
    # The keyboard alone: the name field has the focus, Tab to the password, Enter.
    # The page gives the focus once it is loaded, which under load can come
    # after the page is said to be there: keys sent before it go nowhere.
    d.get(url + "/login")
    name = field(d, "User name")
    wait_for(lambda: d.switch_to.active_element == name, 10, "the name field did not get the focus")
    ActionChains(d).send_keys(a["name"]).send_keys(Keys.TAB).send_keys(a["password"]).send_keys(Keys.ENTER).perform()
    try:
        wait_for(lambda: heading(d) == "Present now", 10, "")
    except Failed:
        raise Failed("the keyboard alone did not sign in: the page is %r, saying %r"
                     % (heading(d), d.find_element(By.TAG_NAME, "main").text[:200]))
    # A wrong password: the same words whether or not the user exists.
    d.delete_all_cookies()
    sign_in(d, url, a["name"], "not-the-password")
    wrong = d.find_element(By.CSS_SELECTOR, "[role=alert]").text
    sign_in(d, url, "no-such-user", "not-the-password")
    unknown = d.find_element(By.CSS_SELECTOR, "[role=alert]").text
    expect(wrong == unknown == "User name or password is wrong.", "messages %r and %r" % (wrong, unknown))


def scenario_other_station(d, url, a):
    sign_in(d, url, a["name"], a["password"])
    d.get(url + "/days?station=" + a["own"])
    expect(heading(d) == "Days", "own station's days: %r" % heading(d))
    d.get(url + "/days?station=no-such-station")
    missing = d.find_element(By.TAG_NAME, "main").text
    for path in ("/days?station=", "/exceptions?station="):
        d.get(url + path + a["other"])
        expect(heading(d) == "Not found", "%s%s shows %r" % (path, a["other"], heading(d)))
        expect(d.find_element(By.TAG_NAME, "main").text == missing, "not found differs from a missing station")
    d.get(url + "/")
    expect(a["other"] not in d.find_element(By.TAG_NAME, "main").text, "Present now shows the other station")


def scenario_token(d, url, a):
    sign_in(d, url, a["name"], a["password"])
    # The sign-out form without its token: refused, and still signed in.
    d.execute_script("document.querySelector('form.signout input[name=token]').remove()")
    click_and_wait(d, button(d, "Sign out"))
    expect("token is missing or wrong" in d.find_element(By.TAG_NAME, "body").text,
           "a POST without the token was not refused: %s" % d.find_element(By.TAG_NAME, "body").text[:200])
    d.get(url + "/")
    expect(heading(d) == "Present now", "the refused sign-out ended the session")
    click_and_wait(d, button(d, "Sign out"))
    d.get(url + "/")
    expect(heading(d) == "Sign in", "sign-out did not end the session")


def scenario_throttle(d, url, a):
    for i in range(5):
        sign_in(d, url, a["name"], "wrong-%d" % i)
        expect(heading(d) == "Sign in", "wrong password %d signed in" % i)
    sign_in(d, url, a["name"], a["password"])
    expect(heading(d) == "Sign in", "the sixth try, with the right password, was let in")
    text = d.find_element(By.CSS_SELECTOR, "[role=alert]").text
    expect("Too many failed sign-ins" in text, "the sixth try says %r" % text)


def scenario_script_name(d, url, a):
    sign_in(d, url, a["name"], a["password"])
    for path in ("/", "/days"):
        d.get(url + path)
        cells = [td.text for td in d.find_elements(By.TAG_NAME, "td")]
        expect("<script>" in cells, "%s: the name <script> is not shown as text (cells %r)" % (path, cells[:12]))
        expect(d.execute_script("return window.injected === undefined"), "a name ran as script")


def scenario_accessibility(d, url, a):
    d.get(url + "/login")
    check_page(d, "/login")
    sign_in(d, url, a["name"], a["password"])
    for path in ("/", "/days", "/exceptions", "/stations", "/users", "/audit", "/approvals", "/payroll", "/employees",
                 a["day"]):
        d.get(url + path)
        check_page(d, path)


def check_page(d, path):
    lang = d.find_element(By.TAG_NAME, "html").get_attribute("lang")
    expect(lang, "%s: no lang on <html>" % path)
    tree = d.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    levels = []
    for node in tree:
        if node.get("ignored"):
            continue
        role = node.get("role", {}).get("value")
        name = node.get("name", {}).get("value", "")
        if role in ("textbox", "combobox", "spinbutton", "searchbox", "checkbox", "radio", "ListBox"):
            expect(name.strip(), "%s: a %s without a label" % (path, role))
        if role == "button":
            expect(name.strip(), "%s: a button without a name" % path)
        if role == "heading":
            for p in node.get("properties", []):
                if p["name"] == "level":
                    levels.append(p["value"]["value"])
    expect(levels and levels[0] == 1, "%s: the first heading is not h1: %r" % (path, levels))
    expect(levels.count(1) == 1, "%s: more than one h1: %r" % (path, levels))
    for before, after in zip(levels, levels[1:]):
        expect(after <= before + 1, "%s: headings skip a level: %r" % (path, levels))


def scenario_printed(d, url, a):
    """Printed on A4 (794 px at 96 dpi), each page shows every column of its
    tables within the paper's width, without the navigation."""
    sign_in(d, url, a["name"], a["password"])
    d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    d.set_window_size(794, 1123)
    for path in a["paths"].split(","):
        d.get(url + path)
        expect(not d.find_element(By.TAG_NAME, "header").is_displayed(), "%s: the navigation is printed" % path)
        cells = d.execute_script(
            "const width = document.documentElement.clientWidth;"
            "return [...document.querySelectorAll('main th, main td')]"
            "  .filter(c => c.getClientRects().length && c.getBoundingClientRect().right > width + 1)"
            "  .map(c => c.textContent + ' ends at ' + Math.round(c.getBoundingClientRect().right) + ' of ' + width);")
        expect(d.find_elements(By.CSS_SELECTOR, "main td"), "%s: no table to print" % path)
        expect(not cells, "%s: printed cells beyond the paper: %r" % (path, cells[:5]))


def scenario_phone(d, url, a):
    """On a 390 px phone no page is wider than the screen: on `paths` nothing
    reaches past its edge, and the tables shown as cards label each cell
    with its column's heading and stay tables to the accessibility tree; on
    `scrolled` a table may scroll in its own box."""
    sign_in(d, url, a["name"], a["password"])
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    cards = 0
    for path in a["scrolled"].split(","):
        d.get(url + path)
        width = d.execute_script("return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        expect(width[0] <= width[1], "%s: the document is %d px wide on a %d px phone" % (path, width[0], width[1]))
    for path in a["paths"].split(","):
        d.get(url + path)
        wide = d.execute_script(
            "const width = document.documentElement.clientWidth;"
            "const wide = [...document.querySelectorAll('body *')]"
            "  .filter(e => e.getClientRects().length && e.getBoundingClientRect().right > width + 1)"
            "  .map(e => e.tagName + ' ' + JSON.stringify(e.textContent.slice(0, 30)) + ' ends at '"
            "            + Math.round(e.getBoundingClientRect().right) + ' of ' + width);"
            "if (document.documentElement.scrollWidth > width)"
            "  wide.unshift('the document is ' + document.documentElement.scrollWidth + ' px wide');"
            "return wide;")
        expect(not wide, "%s: wider than the phone: %r" % (path, wide[:5]))
        labels = d.execute_script(
            "return [...document.querySelectorAll('main table')]"
            "  .filter(t => getComputedStyle(t).display === 'block')"
            "  .map(t => [t.className, [...t.querySelectorAll('thead th')].map(h => h.textContent),"
            "             [...t.querySelectorAll('tbody tr')].map(r => [...r.children].map("
            "               c => [c.textContent.slice(0, 30), getComputedStyle(c, '::before').content]))]);")
        for table, heads, rows in labels:
            cards += 1
            for row in rows:
                for i, (text, label) in enumerate(row):
                    expect(i < len(heads) and label == '"%s"' % heads[i],
                           "%s: in table %s the cell %r is labelled %s, its heading is %r"
                           % (path, table, text, label, heads[i] if i < len(heads) else None))
        if labels:
            roles = [n.get("role", {}).get("value") for n in d.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
                     if not n.get("ignored")]
            expect("columnheader" in roles, "%s: the cards are no table to a screen reader" % path)
    expect(cards >= int(a["cards"]), "%d tables shown as cards, not %s" % (cards, a["cards"]))


def scenario_days(d, url, a):
    sign_in(d, url, a["name"], a["password"])
    d.get(url + "/days")
    Select(field(d, "Station")).select_by_visible_text(a["station"])
    for label, key in (("From", "from"), ("To", "to")):
        f = field(d, label)
        d.execute_script("arguments[0].value = arguments[1]", f, a[key])
    field(d, "Staff number").clear()
    click_and_wait(d, button(d, "Show"))
    expect(heading(d) == "Days", "the filter form leads to %r" % heading(d))
    with open(a["csv"], newline="") as f:
        expected = list(csv.reader(f))[1:]
    rows = []
    for tr in d.find_elements(By.CSS_SELECTOR, "table.days tbody tr"):
        cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
        rows.append([a["station"]] + cells[:7] + cells[8:9])
    expect(rows == expected, "the days table differs from the report:\n%r\n%r" % (rows, expected))
    link = None
    for element in d.find_elements(By.TAG_NAME, "a"):
        if element.text == "Download CSV":
            link = element.get_attribute("href")
    expect(link, "no Download CSV link")
    cookie = "; ".join("%s=%s" % (c["name"], c["value"]) for c in d.get_cookies())
    body = urllib.request.urlopen(urllib.request.Request(link, headers={"Cookie": cookie})).read()
    with open(a["csv"], "rb") as f:
        expect(body == f.read(), "the CSV download differs from the report's CSV")


def scenario_present(d, url, a):
    sign_in(d, url, a["name"], a["password"])

    def names():
        d.get(url + "/")
        return [td.text for td in d.find_elements(By.CSS_SELECTOR, "table.present td")]

    expect(a["employee"] not in names(), "the employee is present before the frame")
    subprocess.run([a["unit"], "--dir", a["dir"], a["staff"], "1", a["in"]], check=True)
    start = time.time()
    wait_for(lambda: a["employee"] in names(), 15, "the in frame did not reach Present now")
    print("[ figure ] frame to Present now: %.1f s" % (time.time() - start))
    subprocess.run([a["unit"], "--dir", a["dir"], a["staff"], "1", a["out"]], check=True)
    wait_for(lambda: a["employee"] not in names(), 15, "the out frame did not take the employee off")


def row_with(d, table, *texts):
    """The row of a table whose cells hold each of `texts`."""
    for tr in d.find_elements(By.CSS_SELECTOR, "table.%s tbody tr" % table):
        cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
        if all(t in cells for t in texts):
            return tr
    raise Failed("no row of %s with %r on %s" % (table, texts, d.current_url))


def set_value(d, label, value):
    """Types into a date or time field the way a date picker fills it."""
    d.execute_script("arguments[0].value = arguments[1]", field(d, label), value)


def alert_text(d):
    alerts = d.find_elements(By.CSS_SELECTOR, "[role=alert]")
    return alerts[0].text if alerts else ""


def add_punch(d, time, status, reason):
    set_value(d, "Time", time)
    Select(field(d, "Status")).select_by_visible_text(status)
    field(d, "Reason").send_keys(reason)
    click_and_wait(d, button(d, "Add a missing punch"))


def days_row(d, url, a, date):
    d.get(url + "/days?station=%s&from=%s&to=%s" % (a["station"], a["from"], a["to"]))
    return row_with(d, "days", date, a["staff"])


def scenario_corrections(d, url, a):
    """A timekeeper fixes a day, voids and withdraws, approves; an admin reopens."""
    sign_in(d, url, a["name"], a["password"])
    # From the day's row of Days to its page, and the missing out added.
    click_and_wait(d, days_row(d, url, a, a["date"]).find_element(By.LINK_TEXT, "Correct"))
    expect(heading(d) == "Day", "Correct leads to %r" % heading(d))
    add_punch(d, "17:00:00", "out", "forgot to punch out")
    expect(heading(d) == "Day" and not alert_text(d), "the added out was refused: %r" % alert_text(d))
    cells = [td.text for td in days_row(d, url, a, a["date"]).find_elements(By.TAG_NAME, "td")]
    expect(cells[6] == a["worked"], "the day's worked time is %r, not %r" % (cells[6], a["worked"]))
    expect(cells[8] == "out 17:00:00 added by %s: forgot to punch out" % a["name"], "the remarks say %r" % cells[8])

    # A punch of the next day voided, then the void withdrawn.
    d.get(url + "/day?station=%s&date=%s&staff=%s" % (a["station"], a["next"], a["staff"]))
    field(d, "Reason to void in 08:00:00").send_keys("another employee's badge")
    click_and_wait(d, button(d, "Void this punch"))
    remarks = days_row(d, url, a, a["next"]).find_elements(By.TAG_NAME, "td")[8].text
    expect("in 08:00:00 voided by %s: another employee's badge" % a["name"] in remarks, "after the void: %r" % remarks)
    d.get(url + "/day?station=%s&date=%s&staff=%s" % (a["station"], a["next"], a["staff"]))
    row = row_with(d, "punches", "08:00:00")
    row.find_element(By.CSS_SELECTOR, "input[name=reason]").send_keys("it was his badge")
    click_and_wait(d, row.find_element(By.TAG_NAME, "button"))
    remarks = days_row(d, url, a, a["next"]).find_elements(By.TAG_NAME, "td")[8].text
    expect("voided" not in remarks, "after the withdrawal: %r" % remarks)

    # The month approved: a correction of it is refused, saying by which approval.
    d.get(url + "/approvals")
    Select(field(d, "Stations")).select_by_visible_text(a["station"])
    set_value(d, "From", a["month_from"])
    set_value(d, "To", a["month_to"])
    click_and_wait(d, button(d, "Approve period"))
    approval = row_with(d, "approvals", a["station"], a["month_from"], a["month_to"])
    number = approval.find_elements(By.TAG_NAME, "td")[0].text
    d.get(url + "/day?station=%s&date=%s&staff=%s" % (a["station"], a["date"], a["staff"]))
    add_punch(d, "12:00:00", "out", "went home at noon")
    refusal = alert_text(d)
    expect("(approval %s, by %s" % (number, a["name"]) in refusal and "reopen the period first" in refusal,
           "the refusal says %r" % refusal)
    click_and_wait(d, button(d, "Sign out"))

    # An admin reopens it with a reason; then the correction passes.
    sign_in(d, url, a["admin"], a["admin_password"])
    d.get(url + "/approvals")
    field(d, "Reason to reopen approval " + number).send_keys("a day to fix")
    click_and_wait(d, button(d, "Reopen period"))
    state = row_with(d, "approvals", number).find_elements(By.TAG_NAME, "td")[7].text
    expect(state.startswith("reopened by %s" % a["admin"]) and state.endswith(": a day to fix"), "state %r" % state)
    click_and_wait(d, button(d, "Sign out"))
    sign_in(d, url, a["name"], a["password"])
    d.get(url + "/day?station=%s&date=%s&staff=%s" % (a["station"], a["date"], a["staff"]))
    add_punch(d, "12:00:00", "out", "went home at noon")
    expect(not alert_text(d), "after reopening the correction was refused: %r" % alert_text(d))
    row_with(d, "corrections", "added out 12:00:00")

    # The CSV of the week, for the test to hold against the report.
    d.get(url + "/days?station=%s&from=%s&to=%s" % (a["station"], a["from"], a["to"]))
    link = d.find_element(By.LINK_TEXT, "Download CSV").get_attribute("href")
    cookie = "; ".join("%s=%s" % (c["name"], c["value"]) for c in d.get_cookies())
    with open(a["csv"], "wb") as f:
        f.write(urllib.request.urlopen(urllib.request.Request(link, headers={"Cookie": cookie})).read())


def scenario_approval_changed(d, url, a):
    sign_in(d, url, a["name"], a["password"])
    d.get(url + "/approvals")
    state = row_with(d, "approvals", a["station"], a["month_from"]).find_elements(By.TAG_NAME, "td")[7].text
    expect("changed since approval (1 record arrived after it)" in state, "the approval's state is %r" % state)
    d.get(url + "/days?station=%s&from=%s&to=%s" % (a["station"], a["from"], a["to"]))
    notice = d.find_element(By.CSS_SELECTOR, "p.approved").text
    expect("Changed since approval: 1 record" in notice, "the days say %r" % notice)


def scenario_no_controls(d, url, a):
    """A viewer sees the days and the day pages without a control to change them."""
    sign_in(d, url, a["name"], a["password"])
    for path in ("/days?station=" + a["station"], a["day"], "/approvals"):
        d.get(url + path)
        buttons = [b.text for b in d.find_elements(By.TAG_NAME, "button")]
        expect(set(buttons) <= {"Show", "Sign out"}, "%s offers a viewer %r" % (path, buttons))
        expect(not d.find_elements(By.LINK_TEXT, "Correct"), "%s offers a viewer Correct" % path)


def scenario_screenshots(d, url, a):
    """The pictures of docs/web.md (not a check)."""
    sign_in(d, url, a["name"], a["password"])
    d.set_window_size(1280, 720)
    d.get(url + "/")
    d.save_screenshot(a["out"] + "/web-present.png")
    d.get(url + "/days?station=" + a["station"] + "&from=" + a["from"] + "&to=" + a["to"])
    d.save_screenshot(a["out"] + "/web-days.png")
    d.get(url + a["day"])
    d.save_screenshot(a["out"] + "/web-day.png")
    d.get(url + "/approvals")
    d.save_screenshot(a["out"] + "/web-approvals.png")
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    d.get(url + "/days?station=" + a["station"] + "&from=" + a["from"] + "&to=" + a["to"])
    d.save_screenshot(a["out"] + "/web-days-phone.png")


def main():
    url, scenario = sys.argv[1], sys.argv[2]
    args = dict(arg.split("=", 1) for arg in sys.argv[3:])
    d = browser()
    try:
        globals()["scenario_" + scenario](d, url, args)
    except Failed as e:
        print("%s: %s" % (scenario, e), file=sys.stderr)
        return 1
    finally:
        d.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
