"""The main job: import gravelwick and show what it offers."""
import gravelwick

print("gravelwick loaded:", gravelwick.__name__)
