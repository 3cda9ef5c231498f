# An application listens to the phone's player, pauses it at 3 s, plays at 5 s
# and skips to the next track at 7 s; the phone reports each change.
listen
at 3s avrcp pause
at 5s avrcp play
at 7s avrcp next
at 8s avrcp volume 40
at 9s unlisten
