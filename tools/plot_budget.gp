# Closed-loop tracking cost against the iteration budget per step, relative
# to the unlimited loop, from the CSV of vesk_track --sweep:
#   gnuplot -e "csv='sweep.csv'; png='sweep.png'" tools/plot_budget.gp
# Several sweeps: csv='a.csv b.csv' titles='"no shift" "shift"'.
if (!exists("csv")) csv = 'sweep.csv'
if (!exists("png")) png = 'sweep.png'
if (!exists("titles")) titles = csv
set datafile separator ','
set terminal png size 800,450
set output png
set logscale x
set xlabel 'iterations per step (budget)'
set ylabel 'tracking cost / cost of the unlimited loop'
set grid
set key top right
# The unlimited row has no number for a budget; it is the line at 1.
plot for [i=1:words(csv)] word(csv, i) using 1:3 with linespoints lw 2 \
       title word(titles, i), \
     1 with lines dt 2 lc rgb 'gray' title 'unlimited'
