# With the whole PC (cvnsim app --pc): the application starts the PC's sink
# connection to the phone, hears it come up, pauses and resumes the phone's
# player, skips a track, and ends the connection.
listen
at 1s sink-connect 5C:51:81:A1:B2:C3
at 3s avrcp pause
at 5s avrcp play
at 7s avrcp next
at 9s sink-disconnect 5C:51:81:A1:B2:C3
at 9.5s unlisten
