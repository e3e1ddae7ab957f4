# Sourced by the scripts that drive the app's tray icon over the session bus
# (there is no tray host in the test session; the indicator still exports its
# item and menu):
#   tray_owner           the bus name that exports the menu, once it does (empty after 30 s)
#   tray_items OWNER     "id|label|enabled" per item with a label, in menu order
#   tray_click OWNER ID  a click on the item, as a tray host sends it
tray_owner() {
  local names n _
  for _ in $(seq 1 60); do
    names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'")
    for n in $names; do
      if gdbus introspect --session --dest "$n" --object-path /org/ayatana/NotificationItem/sorvalen/Menu \
        2>/dev/null | grep -q dbusmenu; then echo "$n"; return; fi
    done
    sleep 0.5
  done
}
tray_items() {
  gdbus call --session --dest "$1" --object-path /org/ayatana/NotificationItem/sorvalen/Menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label','enabled','type']" | python3 -c '
import re, sys
text = sys.stdin.read()
for m in re.finditer(r"\((\d+), \{([^}]*)\}", text):
    props = m.group(2)
    label = re.search(r"'"'"'label'"'"': <'"'"'([^'"'"']*)'"'"'>", props)
    if not label or m.group(1) == "0": continue
    enabled = "false" if "'"'"'enabled'"'"': <false>" in props else "true"
    print(m.group(1) + "|" + label.group(1) + "|" + enabled)
'
}
tray_click() {
  gdbus call --session --dest "$1" --object-path /org/ayatana/NotificationItem/sorvalen/Menu \
    --method com.canonical.dbusmenu.Event -- "$2" clicked "<0>" 0 > /dev/null
}
